#include "tools/runner/serial_line.h"

#include <modbus/modbus.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace velko_runner {

namespace {

constexpr std::uint8_t kFcWriteSingle = 0x06;
constexpr std::uint8_t kFcWriteMultiple = 0x10;
constexpr std::uint8_t kExceptionFlag = 0x80;
constexpr int kWriteReplyLength = 8;   // slave, function, register, value or count, CRC
constexpr int kMaxDrainTimeouts = 10;  // a line that never falls quiet is given up on after this

void appendBe16(std::vector<std::uint8_t>& v, int word)
{
    v.push_back(static_cast<std::uint8_t>((word >> 8) & 0xFF));
    v.push_back(static_cast<std::uint8_t>(word & 0xFF));
}

std::uint16_t be16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

Exchange failure(const std::string& why)
{
    Exchange e;
    e.error = why;
    return e;
}

}  // namespace

std::string describe(const SPModbus::Request& r)
{
    switch (r.kind) {
    case SPModbus::RequestKind::ReadRegisters:
        return "read " + std::to_string(r.start) + "+" + std::to_string(r.count);
    case SPModbus::RequestKind::WriteRegister:
        return "write " + std::to_string(r.start) + "=" +
               (r.values.empty() ? std::string("?") : std::to_string(r.values[0]));
    case SPModbus::RequestKind::WriteRegisters:
        return "write " + std::to_string(r.start) + "+" + std::to_string(r.count);
    }
    return "request";
}

SerialLine::SerialLine(const LineSettings& settings) : settings_(settings)
{
    ctx_ = modbus_new_rtu(settings.port.c_str(), settings.baud, settings.parity, settings.dataBits,
                          settings.stopBits);
    if (ctx_ == nullptr) {
        throw LineError(settings.port + ": " + modbus_strerror(errno));
    }
    if (modbus_connect(ctx_) != 0) {
        const std::string why = modbus_strerror(errno);
        modbus_free(ctx_);
        ctx_ = nullptr;
        throw LineError(settings.port + ": " + why);
    }
    setSlave(1);
}

SerialLine::~SerialLine()
{
    if (ctx_ != nullptr) {
        modbus_close(ctx_);
        modbus_free(ctx_);
    }
}

void SerialLine::setSlave(int slave)
{
    slave_ = slave;
    modbus_set_slave(ctx_, slave);
}

void SerialLine::setTimeout(int ms)
{
    timeoutMs_ = ms;
    modbus_set_response_timeout(ctx_, static_cast<std::uint32_t>(ms / 1000),
                                static_cast<std::uint32_t>((ms % 1000) * 1000));
}

void SerialLine::setByteTimeout(int ms)
{
    modbus_set_byte_timeout(ctx_, static_cast<std::uint32_t>(ms / 1000),
                            static_cast<std::uint32_t>((ms % 1000) * 1000));
}

Exchange SerialLine::perform(const SPModbus::Request& r)
{
    // Whatever a late reply left on the line would be taken for this one.
    modbus_flush(ctx_);
    switch (r.kind) {
    case SPModbus::RequestKind::ReadRegisters: {
        std::vector<std::uint16_t> words(static_cast<std::size_t>(r.count));
        const int n = modbus_read_registers(ctx_, r.start, r.count, words.data());
        if (n != r.count) {
            const int why = errno;
            if (n < 0 && why == ETIMEDOUT) {
                drain();
            }
            return failure(n < 0 ? modbus_strerror(why) : "short reply");
        }
        Exchange e;
        e.ok = true;
        e.words = std::move(words);
        return e;
    }
    case SPModbus::RequestKind::WriteRegister: {
        if (r.values.empty()) {
            return failure("no value to write");
        }
        std::vector<std::uint8_t> pdu{static_cast<std::uint8_t>(slave_), kFcWriteSingle};
        appendBe16(pdu, r.start);
        appendBe16(pdu, r.values[0]);
        return write(pdu, static_cast<std::uint16_t>(r.start));
    }
    case SPModbus::RequestKind::WriteRegisters: {
        if (r.values.size() != static_cast<std::size_t>(r.count)) {
            return failure("value count does not match");
        }
        std::vector<std::uint8_t> pdu{static_cast<std::uint8_t>(slave_), kFcWriteMultiple};
        appendBe16(pdu, r.start);
        appendBe16(pdu, r.count);
        pdu.push_back(static_cast<std::uint8_t>(2 * r.count));
        for (auto v : r.values) {
            appendBe16(pdu, v);
        }
        return write(pdu, static_cast<std::uint16_t>(r.start));
    }
    }
    return failure("unknown request");
}

Exchange SerialLine::write(const std::vector<std::uint8_t>& pdu, std::uint16_t start)
{
    // libmodbus's write calls check the echo themselves and hide it; the raw
    // exchange hands the device the echo as the meter sent it.
    if (modbus_send_raw_request(ctx_, pdu.data(), static_cast<int>(pdu.size())) < 0) {
        return failure(modbus_strerror(errno));
    }
    std::uint8_t rsp[MODBUS_RTU_MAX_ADU_LENGTH];
    const int n = modbus_receive_confirmation(ctx_, rsp);
    if (n < 0) {
        const int why = errno;
        if (why == ETIMEDOUT) {
            drain();
        }
        return failure(modbus_strerror(why));
    }
    if (n < 5 || rsp[0] != slave_) {
        return failure("reply from another slave");
    }
    const std::uint8_t fc = rsp[1];
    if ((fc & kExceptionFlag) != 0) {
        Exchange e =
            failure(std::string("exception reply: ") + modbus_strerror(MODBUS_ENOBASE + rsp[2]));
        e.exceptionCode = rsp[2];
        return e;
    }
    if (n < kWriteReplyLength || fc != pdu[1]) {
        return failure("reply of function " + std::to_string(fc) + " to a write");
    }
    if (be16(rsp + 2) != start) {
        // A write that landed elsewhere is no acknowledgement, whatever value it echoes.
        return failure("reply echoes register " + std::to_string(be16(rsp + 2)) + ", not " +
                       std::to_string(start));
    }
    Exchange e;
    e.ok = true;
    if (fc == kFcWriteSingle) {
        e.words = {be16(rsp + 4)};
    } else {
        e.words = {fc, be16(rsp + 4)};
    }
    return e;
}

void SerialLine::drain()
{
    const int fd = modbus_get_socket(ctx_);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(kMaxDrainTimeouts * timeoutMs_);
    std::uint8_t junk[MODBUS_RTU_MAX_ADU_LENGTH];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, timeoutMs_);
        if (ready == 0) {
            return;
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if ((p.revents & POLLIN) == 0 || ::read(fd, junk, sizeof junk) <= 0) {
            return;
        }
    }
}

}  // namespace velko_runner
