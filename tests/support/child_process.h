// Runs a program of ours as a child process and collects what it writes.
//
// A cross build's programs cannot be executed directly on the build machine:
// a child that is a program for this build's own machine is started through
// the emulator the tests themselves run under (VELKO_TARGET_EMULATOR, the
// build's CMAKE_CROSSCOMPILING_EMULATOR, its words separated by spaces).
// Programs for any other machine (a broker, a browser, a shell script) are
// started directly.
#pragma once

#include <elf.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace child_process_detail {

#if defined(__arm__)
constexpr std::uint16_t kOwnMachine = EM_ARM;
#elif defined(__aarch64__)
constexpr std::uint16_t kOwnMachine = EM_AARCH64;
#elif defined(__x86_64__)
constexpr std::uint16_t kOwnMachine = EM_X86_64;
#elif defined(__i386__)
constexpr std::uint16_t kOwnMachine = EM_386;
#else
#error "unknown machine: add its ELF machine number"
#endif

// Whether `path` is an ELF program for the machine this test program is built for.
inline bool isOwnMachineProgram(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    unsigned char head[EI_NIDENT + 4] = {};
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) {
        return false;
    }
    if (std::memcmp(head, ELFMAG, SELFMAG) != 0) {
        return false;
    }
    // e_machine follows e_type; both in the file's own byte order.
    const bool little = head[EI_DATA] == ELFDATA2LSB;
    const auto machine =
        static_cast<std::uint16_t>(little ? head[EI_NIDENT + 2] | (head[EI_NIDENT + 3] << 8)
                                          : (head[EI_NIDENT + 2] << 8) | head[EI_NIDENT + 3]);
    return machine == kOwnMachine;
}

}  // namespace child_process_detail

// The command that runs `args` here: unchanged, or behind the build's
// emulator when args[0] is a program of this build's machine and the build
// has one.
inline std::vector<std::string> runnableCommand(std::vector<std::string> args)
{
#ifdef VELKO_TARGET_EMULATOR
    if (!args.empty() && child_process_detail::isOwnMachineProgram(args[0])) {
        std::vector<std::string> command;
        std::istringstream words(VELKO_TARGET_EMULATOR);
        for (std::string w; words >> w;) {
            command.push_back(w);
        }
        command.insert(command.end(), args.begin(), args.end());
        return command;
    }
#endif
    return args;
}

// A program started with its stdout and stderr on pipes. Its exit code is
// the program's own, or 128 + the signal that ended it.
class ChildProcess {
public:
    // args[0] is a path, or a name looked up in PATH.
    explicit ChildProcess(std::vector<std::string> args) : ChildProcess(std::move(args), nullptr) {}
    // With "NAME=VALUE" entries added to the environment, made once the
    // pipes exist: `extraEnv` is handed the child's standard error.
    ChildProcess(std::vector<std::string> args,
                 const std::function<std::vector<std::string>(int stderrFd)>& extraEnv)
    {
        args = runnableCommand(std::move(args));
        int out[2];
        int err[2];
        if (pipe(out) != 0 || pipe(err) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        posix_spawn_file_actions_addclose(&fa, err[0]);
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> added = extraEnv ? extraEnv(err[1]) : std::vector<std::string>{};
        std::vector<char*> env;  // the added ones first: getenv finds the first of a name
        for (auto& a : added) {
            env.push_back(a.data());
        }
        for (char** e = environ; *e != nullptr; ++e) {
            env.push_back(*e);
        }
        env.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), env.data());
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        close(err[1]);
        outFd_ = out[0];
        errFd_ = err[0];
        if (rc != 0) {
            throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
        }
    }
    ~ChildProcess()
    {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(outFd_);
        close(errFd_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads from both pipes until `done` holds or the time is up.
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
            if (poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 50))) < 0 &&
                errno != EINTR) {
                return false;
            }
            readSome(fds[0], outFd_, out);
            readSome(fds[1], errFd_, err);
            reap();
        }
        return true;
    }
    // Waits for the exit, collecting output; the exit code, or -1 on time-out.
    int finish(std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        if (!pump([this] { return exited_ && eofOut_ && eofErr_; }, timeout)) {
            return -1;
        }
        return status_;
    }
    bool hasLine() const { return out.find('\n') != std::string::npos; }
    void signal(int sig) { kill(pid_, sig); }
    pid_t pid() const { return pid_; }

    std::vector<std::string> outLines() const { return split(out); }
    std::vector<std::string> errLines() const { return split(err); }

    std::string out;
    std::string err;

private:
    static std::vector<std::string> split(const std::string& s)
    {
        std::vector<std::string> lines;
        std::istringstream in(s);
        for (std::string l; std::getline(in, l);) {
            lines.push_back(l);
        }
        return lines;
    }
    void readSome(const pollfd& p, int fd, std::string& into)
    {
        if ((p.revents & (POLLIN | POLLHUP)) == 0) {
            return;
        }
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            (fd == outFd_ ? eofOut_ : eofErr_) = true;
        }
    }
    void reap()
    {
        if (exited_) {
            return;
        }
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            exited_ = true;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
    }

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    bool exited_ = false;
    bool eofOut_ = false;
    bool eofErr_ = false;
    int status_ = -1;
};
