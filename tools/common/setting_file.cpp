/*
 * Opens a named file, makes sure it is a regular one and reads it to the end within a size limit.
 * Reading and checking share one open routine, so both refuse the same files with the same
 * messages. The descriptor is closed before each throw, because no owner object would do it.
 */
#include "tools/common/setting_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/common/cli.h"

namespace velko_common {

namespace {

const char* kindOf(mode_t mode)
{
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a regular file";
}

// The file open for reading, checked to be a regular one.
int openRegular(const std::string& path, const std::string& file)
{
    // c_str() would end at the NUL and open a different, shorter name.
    if (path.find('\0') != std::string::npos) {
        throw UsageError(file + ": the name holds a NUL byte");
    }
    // O_NONBLOCK: opening a FIFO with no writer, or a terminal, returns at once.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        throw UsageError(file + ": cannot be opened: " + std::strerror(errno));
    }
    // The check is on the open descriptor and not on the path, so the file checked is the file
    // read even if the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // The text is taken before close, which may change errno.
        const std::string why = std::strerror(errno);
        ::close(fd);
        throw UsageError(file + ": cannot be read: " + why);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        if (S_ISDIR(st.st_mode)) {
            throw UsageError(file + ": is a directory");
        }
        throw UsageError(file + ": is " + kindOf(st.st_mode) + ", not a regular file");
    }
    return fd;
}

}  // namespace

std::string readSettingFile(const std::string& path, const std::string& what,
                            std::size_t maxBytes)
{
    const std::string file = what + " " + path;
    const int fd = openRegular(path, file);
    std::string text;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const std::string why = std::strerror(errno);
            ::close(fd);
            throw UsageError(file + ": cannot be read: " + why);
        }
        if (n == 0) {
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
        // The limit counts bytes actually read, so a file that grows meanwhile is still bounded.
        // Exactly maxBytes passes, and text holds at most one buffer more than that before the
        // throw.
        if (text.size() > maxBytes) {
            ::close(fd);
            throw UsageError(file + ": larger than " + std::to_string(maxBytes) + " bytes");
        }
    }
    ::close(fd);
    return text;
}

// The descriptor is opened only for its checks and closed at once; a failed check throws before
// there is anything to close.
void checkSettingFile(const std::string& path, const std::string& what)
{
    ::close(openRegular(path, what + " " + path));
}

}  // namespace velko_common
