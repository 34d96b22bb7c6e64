// The least CPU a round of the seven register-block reads can cost on a
// pseudo-terminal: each request written, the reply waited for with poll and
// read, nothing else (no framing checks, no driver, no history, no output).
// bench/host_cpu runs it beside velko-host against the same meter-sim, so
// the difference is what velko-host adds.
// Usage: pty_floor PORT ROUNDS [SLAVE]
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "acquisition/poll_cycle.h"
#include "tools/rtu/frame.h"

namespace {

constexpr int kTimeoutMs = 1000;
constexpr std::size_t kBlocks = velko_poll::kPollBlockCount;  // the driver's poll cycle

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: pty_floor PORT ROUNDS [SLAVE]\n");
        return 2;
    }
    const long rounds = std::atol(argv[2]);
    const int slave = argc > 3 ? std::atoi(argv[3]) : 1;
    const int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    cfsetspeed(&tio, B9600);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &tio);
    tcflush(fd, TCIFLUSH);

    velko_rtu::Bytes requests[kBlocks];
    for (std::size_t i = 0; i < kBlocks; ++i) {
        const velko_poll::PollBlock& b = velko_poll::kPollBlocks[i];
        velko_rtu::readRequest(requests[i], static_cast<std::uint8_t>(slave),
                               static_cast<std::uint16_t>(b.firstRegister),
                               static_cast<std::uint16_t>(b.count));
        velko_rtu::appendCrc(requests[i]);
    }
    std::uint8_t reply[velko_rtu::kMaxFrameBytes];
    for (long r = 0; r < rounds; ++r) {
        for (std::size_t i = 0; i < kBlocks; ++i) {
            const velko_rtu::Bytes& q = requests[i];
            if (write(fd, q.data(), q.size()) != static_cast<ssize_t>(q.size())) {
                std::perror("write");
                return 1;
            }
            const std::size_t need = velko_rtu::readReplyBytes(velko_poll::kPollBlocks[i].count);
            std::size_t got = 0;
            while (got < need) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, kTimeoutMs) <= 0) {
                    std::fprintf(stderr, "pty_floor: no reply in round %ld\n", r + 1);
                    return 1;
                }
                const ssize_t n = read(fd, reply + got, sizeof reply - got);
                if (n <= 0) {
                    std::perror("read");
                    return 1;
                }
                got += static_cast<std::size_t>(n);
            }
        }
    }
    close(fd);
    return 0;
}
