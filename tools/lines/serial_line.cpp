#include "tools/lines/serial_line.h"

#include <fcntl.h>
#include <modbus/modbus.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tools/lines/port_stop.h"
#include "tools/lines/transport.h"
#include "tools/rtu/frame.h"

namespace velko_lines {

class SerialLine::Port : public Transport {
public:
    explicit Port(const LineSettings& settings);
    ~Port() override;
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    // Opens the port and sets it up; throws LineError.
    void connect();
    void close();
    void setSlave(int slave);
    void interrupt();
    void resume();

    Clock::time_point now() const override { return Clock::now(); }
    bool isOpen() const override { return ctx_ != nullptr; }
    bool stopped() const override { return stop_.stopped(); }
    int send(const std::uint8_t* frame, std::size_t length) override;
    Wait waitReadable(Clock::time_point until) override;
    Wait waitUntil(Clock::time_point until) override;
    bool readAvailable(std::vector<std::uint8_t>& into) override;
    bool readReady(std::vector<std::uint8_t>& into) override;

private:
    const LineSettings& settings_;
    modbus_t* ctx_ = nullptr;
    int fd_ = -1;
    PortStop stop_;
    int slave_ = 1;
};

SerialLine::Port::Port(const LineSettings& settings) : settings_(settings)
{
    if (settings.port.find('\0') != std::string::npos) {
        throw LineError("the port name holds a NUL byte");
    }
    connect();
}

SerialLine::Port::~Port()
{
    close();
}

void SerialLine::Port::connect()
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
}

void SerialLine::Port::close()
{
    if (ctx_ != nullptr) {
        modbus_close(ctx_);
        modbus_free(ctx_);
        ctx_ = nullptr;
        fd_ = -1;
    }
}

void SerialLine::Port::setSlave(int slave)
{
    slave_ = slave;
    if (ctx_ != nullptr) {
        modbus_set_slave(ctx_, slave);
    }
}

void SerialLine::Port::interrupt()
{
    stop_.interrupt();
}

void SerialLine::Port::resume()
{
    stop_.resume();
}

int SerialLine::Port::send(const std::uint8_t* frame, std::size_t length)
{
    if (settings_.rts != RtsMode::None) {
        // libmodbus raises and drops RTS around the frame, with its delays.
        return modbus_send_raw_request(ctx_, frame, static_cast<int>(length)) < 0 ? errno : 0;
    }
    // All libmodbus would do is append the CRC and write the frame (an
    // adapter in RS-485 mode turns the line around by itself): done here,
    // without its copies, with its answers to a frame too long and to a
    // write cut short.
    std::uint8_t adu[MODBUS_RTU_MAX_ADU_LENGTH];
    if (length < 2 || length + velko_rtu::kCrcBytes > sizeof adu) {
        return EINVAL;
    }
    std::memcpy(adu, frame, length);
    const std::uint16_t crc = velko_rtu::crc16(adu, length);
    adu[length] = static_cast<std::uint8_t>(crc & 0xFFU);
    adu[length + 1] = static_cast<std::uint8_t>(crc >> 8);
    const std::size_t total = length + velko_rtu::kCrcBytes;
    ssize_t n = 0;
    do {
        n = ::write(fd_, adu, total);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return errno;
    }
    return static_cast<std::size_t>(n) == total ? 0 : EMBBADDATA;
}

Transport::Wait SerialLine::Port::waitReadable(Clock::time_point until)
{
    // A terminal that hung up reads as empty for ever: the hang-up comes first.
    return stop_.waitReadable(fd_, until, PortStop::HangUp::First);
}

Transport::Wait SerialLine::Port::waitUntil(Clock::time_point until)
{
    return stop_.waitUntil(until);
}

bool SerialLine::Port::readAvailable(std::vector<std::uint8_t>& into)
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

bool SerialLine::Port::readReady(std::vector<std::uint8_t>& into)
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

SerialLine::SerialLine(const LineSettings& settings)
    : settings_(settings),
      identity_(identifyLine(settings.port)),
      port_(std::make_unique<Port>(settings_)),
      master_(*port_, settings_)
{
    master_.setArrivalCheck(settings.pacedPeer || !isPseudoTerminal(settings.port));
}

SerialLine::~SerialLine() = default;

void SerialLine::setSlave(int slave)
{
    master_.setSlave(slave);
    port_->setSlave(slave);
}

Exchange SerialLine::perform(const SPModbus::Request& request)
{
    return master_.perform(request);
}

void SerialLine::interrupt()
{
    port_->interrupt();
}

void SerialLine::resume()
{
    port_->resume();
}

void SerialLine::reopen()
{
    port_->close();
    port_->connect();
    master_.reset();
}

void SerialLine::close()
{
    port_->close();
}

bool SerialLine::isOpen() const
{
    return port_->isOpen();
}

}  // namespace velko_lines
