#include "base/log_line.h"

#include <poll.h>
#include <stdio_ext.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace base {

// The line and its line feed go out in one write(2) on stdout's descriptor,
// with no lock of ours or of the stream held: a thread whose write blocks or
// is descheduled (a full pipe, a slow disk) holds up no other thread's line.
// One write keeps a line whole among those of other threads (atomic for a
// pipe up to PIPE_BUF, and for a regular file under the kernel's lock of the
// file position) and puts it out before the call returns. Whatever this
// thread left in stdout's buffer goes first, so its own output stays in
// order; a stream without a descriptor takes the stream's own way.
void logLine(std::string_view line)
{
    const int fd = fileno(stdout);
    if (fd < 0 || __fpending(stdout) != 0) {
        flockfile(stdout);
        fwrite_unlocked(line.data(), 1, line.size(), stdout);
        fwrite_unlocked("\n", 1, 1, stdout);
        fflush_unlocked(stdout);
        funlockfile(stdout);
        return;
    }
    char newline = '\n';
    iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&newline, 1}};
    iovec* part = parts;
    int left = 2;
    while (left > 0) {
        const ssize_t n = writev(fd, part, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd p{fd, POLLOUT, 0};
                poll(&p, 1, -1);
                continue;
            }
            return;  // as a failed fflush: the line is lost, the caller goes on
        }
        // A short write (a signal, a full disk): the rest follows.
        auto done = static_cast<std::size_t>(n);
        while (left > 0 && done >= part->iov_len) {
            done -= part->iov_len;
            ++part;
            --left;
        }
        if (left > 0) {
            part->iov_base = static_cast<char*>(part->iov_base) + done;
            part->iov_len -= done;
        }
    }
}

}  // namespace base
