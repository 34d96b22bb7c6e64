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

namespace {

constexpr int kTimeoutMs = 1000;

// (first register, count), as the driver's poll cycle reads them.
constexpr int kBlocks[7][2] = {{0x0000, 5}, {0x0020, 4},  {0x0025, 2}, {0x0030, 3},
                               {0x0040, 1}, {0x0100, 34}, {0x0130, 16}};

std::uint16_t crc16(const std::uint8_t* p, std::size_t n)
{
    unsigned crc = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) {
            crc = (crc & 1U) != 0 ? (crc >> 1) ^ 0xA001U : crc >> 1;
        }
    }
    return static_cast<std::uint16_t>(crc);
}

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

    std::uint8_t requests[7][8];
    for (int i = 0; i < 7; ++i) {
        std::uint8_t* f = requests[i];
        f[0] = static_cast<std::uint8_t>(slave);
        f[1] = 0x03;
        f[2] = static_cast<std::uint8_t>(kBlocks[i][0] >> 8);
        f[3] = static_cast<std::uint8_t>(kBlocks[i][0] & 0xFF);
        f[4] = 0;
        f[5] = static_cast<std::uint8_t>(kBlocks[i][1]);
        const std::uint16_t crc = crc16(f, 6);
        f[6] = static_cast<std::uint8_t>(crc & 0xFF);
        f[7] = static_cast<std::uint8_t>(crc >> 8);
    }
    std::uint8_t reply[256];
    for (long r = 0; r < rounds; ++r) {
        for (int i = 0; i < 7; ++i) {
            if (write(fd, requests[i], sizeof requests[i]) != sizeof requests[i]) {
                std::perror("write");
                return 1;
            }
            const std::size_t need = 5 + 2 * static_cast<std::size_t>(kBlocks[i][1]);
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
