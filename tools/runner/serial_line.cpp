#include "tools/runner/serial_line.h"

#include <fcntl.h>
#include <modbus/modbus.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "tools/runner/bus_time.h"

namespace velko_runner {

namespace {

constexpr std::uint8_t kFcReadHolding = 0x03;
constexpr std::uint8_t kFcWriteSingle = 0x06;
constexpr std::uint8_t kFcWriteMultiple = 0x10;
constexpr std::uint8_t kExceptionFlag = 0x80;
constexpr std::size_t kReadReplyBase = 5;    // slave, function, byte count, CRC
constexpr std::size_t kWriteReplyBytes = 8;  // slave, function, register, value or count, CRC
constexpr std::size_t kExceptionBytes = 5;   // slave, function | 0x80, code, CRC
constexpr int kMaxSettleTimeouts = 10;  // a line that never falls quiet is given up on after this
// Unix98 pseudo-terminal slaves have majors 136 to 143.
constexpr unsigned kPtyFirstMajor = 136;
constexpr unsigned kPtyLastMajor = 143;

void appendBe16(std::vector<std::uint8_t>& v, int word)
{
    v.push_back(static_cast<std::uint8_t>((word >> 8) & 0xFF));
    v.push_back(static_cast<std::uint8_t>(word & 0xFF));
}

std::uint16_t be16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// The Modbus CRC (reflected polynomial 0xA001) a byte at a time from a
// table, instead of eight shifts per byte.
struct CrcTable {
    std::uint16_t entry[256];
    constexpr CrcTable() : entry()
    {
        for (unsigned i = 0; i < 256; ++i) {
            unsigned crc = i;
            for (int b = 0; b < 8; ++b) {
                crc = (crc & 1U) != 0 ? (crc >> 1) ^ 0xA001U : crc >> 1;
            }
            entry[i] = static_cast<std::uint16_t>(crc);
        }
    }
};
constexpr CrcTable kCrcTable;

std::uint16_t crc16(const std::uint8_t* p, std::size_t n)
{
    unsigned crc = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        crc = (crc >> 8) ^ kCrcTable.entry[(crc ^ p[i]) & 0xFFU];
    }
    return static_cast<std::uint16_t>(crc);
}

Exchange failure(const std::string& why)
{
    Exchange e;
    e.error = why;
    return e;
}

int msUntil(std::chrono::steady_clock::time_point t)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(t - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>((left.count() + 999) / 1000);
}

}  // namespace

SerialLine::SerialLine(const LineSettings& settings)
    : settings_(settings), identity_(identifyLine(settings.port))
{
    if (settings.port.find('\0') != std::string::npos) {
        throw LineError("the port name holds a NUL byte");
    }
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0) {
        throw LineError(std::string("eventfd: ") + std::strerror(errno));
    }
    arrivalCheck_ = settings.pacedPeer || !isPseudoTerminal(settings.port);
    try {
        connect();
    } catch (...) {
        ::close(stopFd_);
        throw;
    }
}

SerialLine::~SerialLine()
{
    close();
    ::close(stopFd_);
}

void SerialLine::connect()
{
    const LineSettings& s = settings_;
    ctx_ = modbus_new_rtu(s.port.c_str(), s.baud, s.parity, s.dataBits, s.stopBits);
    if (ctx_ == nullptr) {
        throw LineError(s.port + ": " + modbus_strerror(errno));
    }
    const auto fail = [this](const std::string& what) {
        const std::string why = modbus_strerror(errno);
        close();
        throw LineError(settings_.port + ": " + what + why);
    };
    if (modbus_connect(ctx_) != 0) {
        fail("");
    }
    if (s.rs485 && modbus_rtu_set_serial_mode(ctx_, MODBUS_RTU_RS485) != 0) {
        fail("cannot switch the adapter to RS-485: ");
    }
    if (s.rts != RtsMode::None &&
        modbus_rtu_set_rts(ctx_, s.rts == RtsMode::Up ? MODBUS_RTU_RTS_UP : MODBUS_RTU_RTS_DOWN) !=
            0) {
        fail("cannot set the RTS mode: ");
    }
    if (s.rtsDelayUs >= 0 && modbus_rtu_set_rts_delay(ctx_, s.rtsDelayUs) != 0) {
        fail("cannot set the RTS delay: ");
    }
    fd_ = modbus_get_socket(ctx_);
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
        fail("cannot make the port non-blocking: ");
    }
    modbus_set_slave(ctx_, slave_);
    // Whatever the port held before it was opened is no answer of ours.
    ::tcflush(fd_, TCIFLUSH);
    unsettled_ = false;
}

void SerialLine::close()
{
    if (ctx_ != nullptr) {
        modbus_close(ctx_);
        modbus_free(ctx_);
        ctx_ = nullptr;
        fd_ = -1;
    }
}

void SerialLine::reopen()
{
    close();
    connect();
}

void SerialLine::setSlave(int slave)
{
    slave_ = slave;
    if (ctx_ != nullptr) {
        modbus_set_slave(ctx_, slave);
    }
}

void SerialLine::setTimeout(int ms)
{
    timeoutMs_ = ms;
}

void SerialLine::setByteTimeout(int ms)
{
    byteTimeoutMs_ = ms;
}

void SerialLine::interrupt()
{
    stopped_ = true;
    const std::uint64_t one = 1;
    // The counter cannot overflow from this; a failed write leaves stopped_ set.
    (void)!::write(stopFd_, &one, sizeof one);
}

void SerialLine::resume()
{
    std::uint64_t count = 0;
    (void)!::read(stopFd_, &count, sizeof count);
    stopped_ = false;
}

double SerialLine::charSeconds() const
{
    return charsSeconds(1.0, settings_.baud,
                        bitsPerChar(settings_.dataBits, settings_.parity, settings_.stopBits));
}

Exchange SerialLine::doubt(const std::string& why)
{
    // What else is on its way must be read dry before the next request.
    unsettled_ = true;
    return failure(why);
}

Exchange SerialLine::lost(const std::string& why)
{
    Exchange e = failure(why);
    e.lineLost = true;
    return e;
}

SerialLine::Wait SerialLine::waitReadable(int ms)
{
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (true) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        const int ready = ::poll(p, 2, msUntil(until));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Wait::Lost;
        }
        if (stopped_ || (p[1].revents & POLLIN) != 0) {
            return Wait::Stopped;
        }
        if (ready == 0) {
            return Wait::Quiet;
        }
        // A terminal that hung up reads as empty for ever: the hang-up comes first.
        if ((p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return Wait::Lost;
        }
        if ((p[0].revents & POLLIN) != 0) {
            return Wait::Ready;
        }
    }
}

SerialLine::Wait SerialLine::waitUntil(Clock::time_point until)
{
    while (Clock::now() < until) {
        pollfd p{stopFd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, msUntil(until));
        if (stopped_ || ready > 0) {
            return Wait::Stopped;
        }
    }
    return stopped_ ? Wait::Stopped : Wait::Quiet;
}

bool SerialLine::readAvailable(std::vector<std::uint8_t>& into)
{
    // libmodbus sets the port up with VMIN 0 and VTIME 0: a read returns at
    // once, with 0 bytes when there are none.
    std::uint8_t buf[MODBUS_RTU_MAX_ADU_LENGTH];
    while (true) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) {
            into.insert(into.end(), buf, buf + n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n == 0 || errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

bool SerialLine::readReady(std::vector<std::uint8_t>& into)
{
    // One read takes what has come; whatever comes later is seen by the next
    // wait. A second read only to learn that nothing more is there would
    // cost a system call per reply.
    std::uint8_t buf[MODBUS_RTU_MAX_ADU_LENGTH];
    bool got = false;
    while (true) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) {
            into.insert(into.end(), buf, buf + n);
            got = true;
            if (static_cast<std::size_t>(n) < sizeof buf) {
                return true;
            }
            continue;  // the buffer was filled: there may be more
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
        if (!got) {
            // Said to be readable, yet nothing to read: a port that is gone.
            errno = EIO;
            return false;
        }
        return true;
    }
}

Exchange SerialLine::settle()
{
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(kMaxSettleTimeouts * std::max(timeoutMs_, 1));
    std::vector<std::uint8_t> junk;
    while (Clock::now() < deadline) {
        switch (waitReadable(timeoutMs_)) {
        case Wait::Quiet: {
            unsettled_ = false;
            Exchange e;
            e.ok = true;
            return e;
        }
        case Wait::Stopped: {
            Exchange e = failure("stopped");
            e.stopped = true;
            return e;
        }
        case Wait::Lost:
            return lost(std::strerror(EIO));
        case Wait::Ready:
            junk.clear();
            if (!readReady(junk)) {
                return lost(std::strerror(errno));
            }
            break;
        }
    }
    return failure("the line does not fall quiet");
}

Exchange SerialLine::perform(const SPModbus::Request& r)
{
    Exchange e = once(r);
    if (r.kind == SPModbus::RequestKind::ReadRegisters) {
        for (int i = 0;
             i < settings_.retries && !e.ok && !e.lineLost && !e.stopped && e.exceptionCode == 0;
             ++i) {
            e = once(r);
        }
    }
    return e;
}

Exchange SerialLine::once(const SPModbus::Request& r)
{
    // The request and reply buffers are kept between exchanges: no
    // allocation per transaction once they have grown.
    std::vector<std::uint8_t>& frame = frame_;
    frame.assign(1, static_cast<std::uint8_t>(slave_));
    switch (r.kind) {
    case SPModbus::RequestKind::ReadRegisters: {
        if (r.count < 1 || r.count > MODBUS_MAX_READ_REGISTERS) {
            return failure("cannot read " + std::to_string(r.count) + " registers at once");
        }
        frame.push_back(kFcReadHolding);
        appendBe16(frame, r.start);
        appendBe16(frame, r.count);
        Exchange e = exchange(frame, kReadReplyBase + 2 * static_cast<std::size_t>(r.count));
        return e;
    }
    case SPModbus::RequestKind::WriteRegister:
        if (r.values.empty()) {
            return failure("no value to write");
        }
        frame.push_back(kFcWriteSingle);
        appendBe16(frame, r.start);
        appendBe16(frame, r.values[0]);
        return exchange(frame, kWriteReplyBytes);
    case SPModbus::RequestKind::WriteRegisters:
        if (r.values.size() != static_cast<std::size_t>(r.count) || r.count < 1 ||
            r.count > MODBUS_MAX_WRITE_REGISTERS) {
            return failure("value count does not match");
        }
        frame.push_back(kFcWriteMultiple);
        appendBe16(frame, r.start);
        appendBe16(frame, r.count);
        frame.push_back(static_cast<std::uint8_t>(2 * r.count));
        for (auto v : r.values) {
            appendBe16(frame, v);
        }
        return exchange(frame, kWriteReplyBytes);
    }
    return failure("unknown request");
}

Exchange SerialLine::exchange(const std::vector<std::uint8_t>& frame, std::size_t replyBytes)
{
    if (stopped_) {
        Exchange e = failure("stopped");
        e.stopped = true;
        return e;
    }
    if (ctx_ == nullptr) {
        return lost("the line is closed");
    }
    if (unsettled_) {
        Exchange quiet = settle();
        if (!quiet.ok) {
            return quiet;
        }
    } else {
        // Bytes that came after the last reply are nobody's answer to this
        // request, and cast doubt on what came before them.
        std::vector<std::uint8_t> stale;
        if (!readAvailable(stale)) {
            return lost(std::strerror(errno));
        }
        if (!stale.empty()) {
            return doubt(std::to_string(stale.size()) + " unexpected bytes on the line");
        }
    }
    if (settings_.pauseMs > 0 &&
        waitUntil(lastFrame_ + std::chrono::milliseconds(settings_.pauseMs)) == Wait::Stopped) {
        Exchange e = failure("stopped");
        e.stopped = true;
        return e;
    }
    const auto sent = Clock::now();
    if (modbus_send_raw_request(ctx_, frame.data(), static_cast<int>(frame.size())) < 0) {
        const int why = errno;
        if (why == EIO || why == ENXIO || why == ENODEV || why == EBADF || why == EPIPE) {
            return lost(std::strerror(why));
        }
        return doubt(modbus_strerror(why));
    }
    std::vector<std::uint8_t>& reply = reply_;
    reply.clear();
    Exchange e = readReply(frame[1], replyBytes, sent, frame.size() + 2, reply);
    lastFrame_ = Clock::now();
    if (!e.ok) {
        return e;
    }
    const std::uint8_t fc = reply[1];
    if (fc == kFcReadHolding) {
        e.words.reserve((reply.size() - kReadReplyBase) / 2);
        for (std::size_t i = 3; i + 2 < reply.size(); i += 2) {
            e.words.push_back(be16(&reply[i]));
        }
        return e;
    }
    const std::uint16_t start = be16(&frame[2]);
    if (be16(&reply[2]) != start) {
        // A write that landed elsewhere is no acknowledgement, whatever value it echoes.
        return failure("reply echoes register " + std::to_string(be16(&reply[2])) + ", not " +
                       std::to_string(start));
    }
    if (fc == kFcWriteSingle) {
        e.words = {be16(&reply[4])};
    } else {
        e.words = {fc, be16(&reply[4])};
    }
    return e;
}

Exchange SerialLine::readReply(std::uint8_t function, std::size_t replyBytes,
                               Clock::time_point sent, std::size_t requestBytes,
                               std::vector<std::uint8_t>& reply)
{
    const auto stopped = [this] {
        // The answer may still come: the line is read dry before it is used again.
        unsettled_ = true;
        Exchange e = failure("stopped");
        e.stopped = true;
        return e;
    };
    // The first byte within the response time-out, every further one within
    // the byte time-out of the one before.
    int waitMs = msUntil(sent + std::chrono::milliseconds(timeoutMs_));
    std::size_t need = 0;  // bytes of the frame, once its head tells
    while (need == 0 || reply.size() < need) {
        switch (waitReadable(waitMs)) {
        case Wait::Stopped:
            return stopped();
        case Wait::Lost:
            return lost(std::strerror(EIO));
        case Wait::Quiet:
            if (reply.empty()) {
                unsettled_ = true;
                return failure(std::strerror(ETIMEDOUT));
            }
            return doubt("reply cut short after " + std::to_string(reply.size()) + " bytes");
        case Wait::Ready:
            if (!readReady(reply)) {
                return lost(std::strerror(errno));
            }
            break;
        }
        waitMs = byteTimeoutMs_;
        if (reply.empty()) {
            continue;
        }
        if (reply[0] != slave_) {
            return doubt("reply from slave " + std::to_string(reply[0]));
        }
        if (reply.size() < 2) {
            continue;
        }
        if (reply[1] == (function | kExceptionFlag)) {
            need = kExceptionBytes;
        } else if (reply[1] != function) {
            return doubt("reply of function " + std::to_string(reply[1]));
        } else if (function == kFcReadHolding) {
            if (reply.size() < 3) {
                continue;
            }
            if (reply[2] + kReadReplyBase != replyBytes) {
                return doubt("reply of " + std::to_string(reply[2]) + " bytes to a read of " +
                             std::to_string((replyBytes - kReadReplyBase) / 2) + " registers");
            }
            need = replyBytes;
        } else {
            need = replyBytes;
        }
    }
    const auto complete = Clock::now();
    if (reply.size() > need) {
        return doubt("more bytes than one reply");
    }
    const std::uint16_t crc = crc16(reply.data(), need - 2);
    if (reply[need - 2] != (crc & 0xFF) || reply[need - 1] != (crc >> 8)) {
        return doubt("CRC error");
    }
    // Nothing may follow within the silence that ends a frame.
    const int gapMs =
        arrivalCheck_ ? static_cast<int>(std::ceil(kFrameGapChars * charSeconds() * 1000.0)) : 0;
    switch (waitReadable(gapMs)) {
    case Wait::Stopped:
        return stopped();
    case Wait::Lost:
        return lost(std::strerror(EIO));
    case Wait::Ready:
        return doubt("more bytes after the reply");
    case Wait::Quiet:
        break;
    }
    if (arrivalCheck_) {
        const auto bus =
            std::chrono::duration<double>(static_cast<double>(requestBytes + need) * charSeconds());
        if (complete - sent < bus) {
            return doubt(
                "a reply complete before the request and its answer could cross the "
                "line: a late reply");
        }
    }
    if ((reply[1] & kExceptionFlag) != 0) {
        Exchange e =
            failure(std::string("exception reply: ") + modbus_strerror(MODBUS_ENOBASE + reply[2]));
        e.exceptionCode = reply[2];
        return e;
    }
    Exchange e;
    e.ok = true;
    return e;
}

}  // namespace velko_runner
