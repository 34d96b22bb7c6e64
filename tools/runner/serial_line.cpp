/*
 * Carries Modbus requests over one serial port, one at a time, and accepts a reply only when its
 * frame, its timing and the silence after it fit the request. A request goes from perform through
 * once, which frames it, to exchange, which clears the line, sends and hands over to readReply.
 * The waits also poll an eventfd, so that interrupt can end them from another thread. A result in
 * doubt sets unsettled_, and the next exchange then reads the line dry through settle before it
 * sends. A lost line stays lost until reopen, which sets the port up afresh and clears unsettled_.
 */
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

#include "tools/rtu/bus_time.h"
#include "tools/rtu/reply_framer.h"

namespace velko_runner {

using velko_rtu::Failure;

namespace {

constexpr int kMaxSettleTimeouts = 10;  // a line that never falls quiet is given up on after this

// The two flags are derived from the kind here, so they cannot disagree with it.
Exchange failure(Failure kind, const std::string& why)
{
    Exchange e;
    e.error = why;
    e.failure = kind;
    e.lineLost = kind == Failure::LineLost;
    e.stopped = kind == Failure::Stopped;
    return e;
}

Exchange stoppedExchange()
{
    return failure(Failure::Stopped, "stopped");
}

// Rounds up, so that a poll does not wake just before the deadline and spin: 400 µs left gives 1
// ms, 1001 µs gives 2 ms. A time already past gives 0, which makes poll look once without waiting;
// a negative number would make it wait without end.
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
    // connect passes the name on as a C string, which would end at the NUL and open a different
    // path.
    if (settings.port.find('\0') != std::string::npos) {
        throw LineError("the port name holds a NUL byte");
    }
    // Non-blocking, because resume reads it even when no interrupt is pending and must not hang
    // there.
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0) {
        throw LineError(std::string("eventfd: ") + std::strerror(errno));
    }
    // pacedPeer keeps the check on for a pseudo-terminal too.
    arrivalCheck_ = settings.pacedPeer || !isPseudoTerminal(settings.port);
    try {
        // The destructor does not run when a constructor throws, so the eventfd is closed by hand;
        // connect has by then released the modbus context itself.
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
    // The error text is taken before close, whose own calls may change errno.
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
    // A negative delay leaves libmodbus's own value in place; 0 is a setting like any other.
    if (s.rtsDelayUs >= 0 && modbus_rtu_set_rts_delay(ctx_, s.rtsDelayUs) != 0) {
        fail("cannot set the RTS delay: ");
    }
    fd_ = modbus_get_socket(ctx_);
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
        fail("cannot make the port non-blocking: ");
    }
    // A new context knows no slave. slave_ outlives the old one, so a reopened line goes on with
    // the slave last set.
    modbus_set_slave(ctx_, slave_);
    // Whatever the port held before it was opened is no answer of ours.
    ::tcflush(fd_, TCIFLUSH);
    unsettled_ = false;
}

// May be called repeatedly: the null context marks the line closed, and exchange then reports it
// lost instead of touching the port. stopFd_ stays open, so interrupt and resume still work on a
// closed line.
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

// The flag is set before the write, so a thread woken by the eventfd already finds it set. No wait
// drains the counter, so the stop holds until resume.
void SerialLine::interrupt()
{
    stopped_ = true;
    const std::uint64_t one = 1;
    // The counter cannot overflow from this; a failed write leaves stopped_ set.
    (void)!::write(stopFd_, &one, sizeof one);
}

// One read sets the counter back to zero, however many interrupts were made. Left undrained, it
// would end every later wait as stopped.
void SerialLine::resume()
{
    std::uint64_t count = 0;
    (void)!::read(stopFd_, &count, sizeof count);
    stopped_ = false;
}

// The time one character takes on the wire: at 9600 baud with 8 data bits, no parity and 1 stop
// bit it is 10 bits, about 1.04 ms.
double SerialLine::charSeconds() const
{
    return velko_rtu::charsSeconds(
        1.0, settings_.baud,
        velko_rtu::bitsPerChar(settings_.dataBits, settings_.parity, settings_.stopBits));
}

Exchange SerialLine::doubt(Failure kind, const std::string& why)
{
    // What else is on its way must be read dry before the next request.
    unsettled_ = true;
    return failure(kind, why);
}

// Leaves unsettled_ alone, since the line must be reopened anyway and connect discards the old
// input.
Exchange SerialLine::lost(const std::string& why)
{
    return failure(Failure::LineLost, why);
}

// The deadline is fixed once, so signals do not lengthen the wait. A stop is looked at before
// anything the port reports, and with 0 ms the port is still polled once.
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

// Bytes arriving meanwhile are not looked at. The flag is checked again at the end because a time
// already past skips the loop altogether.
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
        // Finding nothing is a success here, as this is called without a wait before it; readReady
        // treats the same result as a lost port.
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
        // Reached when a read filled the buffer exactly and the next one found nothing: the bytes
        // already taken count.
        return true;
    }
}

// Each wait asks for one full time-out of silence, and any byte starts it again. With a time-out
// of 500 ms a chattering line is given up after about 5 s; unsettled_ then stays set, so the next
// request has to settle first as well.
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
        case Wait::Stopped:
            return stoppedExchange();
        case Wait::Lost:
            // A hang-up seen by poll brings no errno of its own, so EIO stands for it.
            return lost(std::strerror(EIO));
        case Wait::Ready:
            junk.clear();
            if (!readReady(junk)) {
                return lost(std::strerror(errno));
            }
            break;
        }
    }
    return failure(Failure::Line, "the line does not fall quiet");
}

Exchange SerialLine::perform(const SPModbus::Request& r)
{
    Exchange e = once(r);
    // Only reads are repeated: a write whose reply went missing may have been carried out, and
    // sending it again could do it twice. With retries at 2 a read is sent at most three times.
    if (r.kind == SPModbus::RequestKind::ReadRegisters) {
        // A meter that answered, a lost line and a stop are not tried again.
        const auto again = [&e] {
            return !e.ok && e.failure != Failure::Exception && e.failure != Failure::LineLost &&
                   e.failure != Failure::Stopped;
        };
        for (int i = 0; i < settings_.retries && again(); ++i) {
            e = once(r);
        }
    }
    return e;
}

Exchange SerialLine::once(const SPModbus::Request& r)
{
    // The request and reply buffers are kept between exchanges: no
    // allocation per transaction once they have grown.
    std::string why;
    if (!velko_rtu::frameRequest(r, static_cast<std::uint8_t>(slave_), frame_, why)) {
        return failure(Failure::Request, why);
    }
    return exchange(frame_);
}

Exchange SerialLine::exchange(const std::vector<std::uint8_t>& frame)
{
    if (stopped_) {
        return stoppedExchange();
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
            return doubt(Failure::Reply,
                         std::to_string(stale.size()) + " unexpected bytes on the line");
        }
    }
    // Counted from the end of the last attempt to read a reply, so time spent in settle is already
    // part of the pause.
    if (settings_.pauseMs > 0 &&
        waitUntil(lastFrame_ + std::chrono::milliseconds(settings_.pauseMs)) == Wait::Stopped) {
        return stoppedExchange();
    }
    // Taken before sending, because both the response time-out and the arrival check count the
    // request's own time on the wire.
    const auto sent = Clock::now();
    if (modbus_send_raw_request(ctx_, frame.data(), static_cast<int>(frame.size())) < 0) {
        const int why = errno;
        // These errors mean the port itself is gone and only reopening helps. After any other,
        // part of the request may be out, so the line is merely in doubt.
        if (why == EIO || why == ENXIO || why == ENODEV || why == EBADF || why == EPIPE) {
            return lost(std::strerror(why));
        }
        return doubt(Failure::Line, modbus_strerror(why));
    }
    const velko_rtu::Expected expected = velko_rtu::expectReply(frame.data(), frame.size());
    std::vector<std::uint8_t>& reply = reply_;
    reply.clear();
    velko_rtu::ReplyCheck check;
    // frame holds no CRC, as libmodbus appends it when sending; the two bytes are added for the
    // bus time. A register read is 6 bytes in frame and 8 on the wire.
    Exchange e = readReply(expected, sent, frame.size() + velko_rtu::kCrcBytes, reply, check);
    lastFrame_ = Clock::now();
    if (!e.ok) {
        return e;
    }
    std::string why;
    int exceptionCode = 0;
    switch (velko_rtu::replyWords(expected, reply.data(), check, e.words, exceptionCode, why)) {
    case Failure::None:
        return e;
    case Failure::Exception:
        // libmodbus numbers its exception errors from MODBUS_ENOBASE, so code 2 gives its text for
        // an illegal data address.
        e = failure(Failure::Exception, std::string("exception reply: ") +
                                            modbus_strerror(MODBUS_ENOBASE + exceptionCode));
        e.exceptionCode = exceptionCode;
        return e;
    default:
        // No doubt about the line here: the frame was read whole and nothing followed it, so the
        // next request need not settle.
        return failure(Failure::Reply, why);
    }
}

Exchange SerialLine::readReply(const velko_rtu::Expected& expected, Clock::time_point sent,
                               std::size_t requestBytes, std::vector<std::uint8_t>& reply,
                               velko_rtu::ReplyCheck& check)
{
    const auto stopped = [this] {
        // The answer may still come: the line is read dry before it is used again.
        unsettled_ = true;
        return stoppedExchange();
    };
    // The first byte within the response time-out, every further one within
    // the byte time-out of the one before.
    int waitMs = msUntil(sent + std::chrono::milliseconds(timeoutMs_));
    check = velko_rtu::ReplyCheck{};
    while (check.verdict != velko_rtu::Verdict::Complete) {
        switch (waitReadable(waitMs)) {
        case Wait::Stopped:
            return stopped();
        case Wait::Lost:
            return lost(std::strerror(EIO));
        case Wait::Quiet:
            if (reply.empty()) {
                return doubt(Failure::Timeout, std::strerror(ETIMEDOUT));
            }
            return doubt(Failure::Reply,
                         "reply cut short after " + std::to_string(reply.size()) + " bytes");
        case Wait::Ready:
            if (!readReady(reply)) {
                return lost(std::strerror(errno));
            }
            break;
        }
        // Starts anew after each chunk, so a long reply may take longer in all than the response
        // time-out.
        waitMs = byteTimeoutMs_;
        check = velko_rtu::checkReply(expected, reply.data(), reply.size());
        if (check.verdict == velko_rtu::Verdict::Bad) {
            return doubt(check.failure(), velko_rtu::describe(expected, check));
        }
    }
    // Noted before the wait for silence, which would otherwise make an early reply look slower
    // than it was.
    const auto complete = Clock::now();
    const std::size_t need = check.length;
    // Nothing may follow within the silence that ends a frame.
    const int gapMs =
        arrivalCheck_
            ? static_cast<int>(std::ceil(velko_rtu::kFrameGapChars * charSeconds() * 1000.0))
            : 0;
    switch (waitReadable(gapMs)) {
    case Wait::Stopped:
        return stopped();
    case Wait::Lost:
        return lost(std::strerror(EIO));
    case Wait::Ready:
        return doubt(Failure::Reply, "more bytes after the reply");
    case Wait::Quiet:
        break;
    }
    // An 8-byte request and a 25-byte reply at 9600 baud and 10 bits a character need about 34 ms.
    // A reply complete after 20 ms must have been under way before, most likely for an earlier
    // request.
    if (arrivalCheck_) {
        const auto bus =
            std::chrono::duration<double>(static_cast<double>(requestBytes + need) * charSeconds());
        if (complete - sent < bus) {
            return doubt(Failure::Reply,
                         "a reply complete before the request and its answer could cross the "
                         "line: a late reply");
        }
    }
    Exchange e;
    e.ok = true;
    return e;
}

}  // namespace velko_runner
