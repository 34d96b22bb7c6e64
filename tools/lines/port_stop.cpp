/*
 * Lets another thread end a wait on a file descriptor: each wait polls an eventfd, beside the
 * port's own descriptor where there is one, and interrupt() makes it readable. The waits do not
 * read the eventfd, so the stop holds for later waits until resume() drains it. A stop goes before
 * data that is ready at the same time.
 */
#include "tools/lines/port_stop.h"

#include <poll.h>
#include <time.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "tools/lines/line.h"

namespace velko_lines {

int msUntil(Transport::Clock::time_point t)
{
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        t - Transport::Clock::now());
    // With 1200 microseconds left this gives (1200 + 999) / 1000 = 2 ms; rounded down, poll()
    // would return before the time.
    return left.count() <= 0 ? 0 : static_cast<int>((left.count() + 999) / 1000);
}

namespace {

// The time from now until `t` for ppoll, to the nanosecond; none once it has passed.
timespec timeLeft(Transport::Clock::time_point t)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::nanoseconds>(t - Transport::Clock::now()).count();
    if (left <= 0) {
        return timespec{0, 0};
    }
    // The nanoseconds must stay below one second for ppoll: 1.5 s becomes 1 and 500000000.
    return timespec{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
}

}  // namespace

PortStop::PortStop()
{
    // Non-blocking, because resume() also reads when no interrupt is pending.
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) {
        throw LineError(std::string("eventfd: ") + std::strerror(errno));
    }
}

PortStop::~PortStop()
{
    ::close(fd_);
}

void PortStop::interrupt()
{
    stopped_ = true;
    const std::uint64_t one = 1;
    // The counter cannot overflow from this; a failed write leaves stopped_ set.
    (void)!::write(fd_, &one, sizeof one);
}

void PortStop::resume()
{
    // One read sets the counter back to zero, however many interrupts were added to it.
    std::uint64_t count = 0;
    (void)!::read(fd_, &count, sizeof count);
    stopped_ = false;
}

Transport::Wait PortStop::waitReadable(int fd, Clock::time_point until, HangUp hangUp) const
{
    constexpr short kFailed = POLLERR | POLLHUP | POLLNVAL;
    while (true) {
        pollfd p[2] = {{fd, POLLIN, 0}, {fd_, POLLIN, 0}};
        // Worked out anew on each turn, so that a signal does not lengthen the wait.
        const timespec left = timeLeft(until);
        const int ready = ::ppoll(p, 2, &left, nullptr);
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
        // With data and a hang-up both up, First gives Lost, while AfterData goes on to Ready so
        // that the remaining bytes can be read.
        if (hangUp == HangUp::First && (p[0].revents & kFailed) != 0) {
            return Wait::Lost;
        }
        if ((p[0].revents & POLLIN) != 0) {
            return Wait::Ready;
        }
        if ((p[0].revents & kFailed) != 0) {
            return Wait::Lost;
        }
    }
}

Transport::Wait PortStop::waitUntil(Clock::time_point until) const
{
    while (Clock::now() < until) {
        pollfd p{fd_, POLLIN, 0};
        const timespec left = timeLeft(until);
        const int ready = ::ppoll(&p, 1, &left, nullptr);
        if (stopped_ || ready > 0) {
            return Wait::Stopped;
        }
    }
    return stopped_ ? Wait::Stopped : Wait::Quiet;
}

Transport::Wait PortStop::waitWritable(int fd, int ms) const
{
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (true) {
        pollfd p[2] = {{fd, POLLOUT, 0}, {fd_, POLLIN, 0}};
        const int ready = ::poll(p, 2, msUntil(until));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (stopped_ || (ready > 0 && (p[1].revents & POLLIN) != 0)) {
            return Wait::Stopped;
        }
        // An error on fd also counts as Ready, as when a connection is refused: the caller must
        // ask the socket how the connect ended.
        return ready > 0 ? Wait::Ready : Wait::Quiet;
    }
}

}  // namespace velko_lines
