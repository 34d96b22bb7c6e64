// velko-host is killed with SIGKILL while it polls the simulated meter
// without line timing, several times at varying moments, and started again
// on the same history file each time: the database stays sound, the last
// saved record comes back before the first poll, polling goes on, and the
// restored record is not stored a second time.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kKills = 4;
constexpr auto kWait = 20s;  // each wait ends as soon as its condition holds
const char kRoundHead[] = "device 1 round ";
const char kRestoreHead[] = "device 1 restored the record of ";

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/velko-crash-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = tmpl;
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// velko-host with its main stream on a pipe, read line by line.
class Host {
public:
    explicit Host(const std::string& history)
    {
        std::vector<std::string> args = {
            VELKO_HOST_PATH, "--simulate", "--interval",   "1",
            "--history",     history,      "--driver-log", "/dev/null"};
        int out[2];
        if (pipe(out) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        fd_ = out[0];
        if (rc != 0) {
            throw std::runtime_error(std::string("cannot start velko-host: ") + std::strerror(rc));
        }
    }
    ~Host()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(fd_);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Reads lines until `rounds` round headers have come, or the time is up.
    bool waitForRounds(std::size_t rounds)
    {
        const auto deadline = Clock::now() + kWait;
        while (roundLines() < rounds && Clock::now() < deadline) {
            if (!readSome(50)) {
                return false;
            }
        }
        return roundLines() >= rounds;
    }
    // Sends the signal, reads what was still written, and returns the wait status.
    int stop(int signal)
    {
        kill(pid_, signal);
        while (readSome(-1)) {
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }
    std::size_t roundLines() const
    {
        std::size_t n = 0;
        for (const auto& l : lines_) {
            n += l.rfind(kRoundHead, 0) == 0 ? 1 : 0;
        }
        return n;
    }
    const std::vector<std::string>& lines() const { return lines_; }

private:
    // False once the pipe is closed.
    bool readSome(int timeoutMs)
    {
        pollfd p{fd_, POLLIN, 0};
        const int ready = poll(&p, 1, timeoutMs);
        if (ready < 0) {
            return errno == EINTR;
        }
        if (ready == 0) {
            return true;
        }
        char buf[4096];
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) {
            return false;
        }
        partial_.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
            lines_.push_back(partial_.substr(0, nl));
            partial_.erase(0, nl + 1);
        }
        return true;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string partial_;
    std::vector<std::string> lines_;
};

struct HistoryState {
    std::string integrity;
    long long rows = 0;
    std::string lastRoundTime;
};

HistoryState inspect(const std::string& path)
{
    HistoryState h;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        h.integrity = std::string("cannot open: ") + sqlite3_errmsg(db);
        sqlite3_close(db);
        return h;
    }
    const auto text = [db](const char* sql) {
        sqlite3_stmt* s = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK) {
            while (sqlite3_step(s) == SQLITE_ROW) {
                const auto* t = sqlite3_column_text(s, 0);
                out += (out.empty() ? "" : "\n") +
                       std::string(t != nullptr ? reinterpret_cast<const char*>(t) : "");
            }
        } else {
            out = sqlite3_errmsg(db);
        }
        sqlite3_finalize(s);
        return out;
    };
    h.integrity = text("PRAGMA integrity_check");
    h.rows = std::stoll(text("SELECT COUNT(*) FROM history"));
    h.lastRoundTime = text("SELECT round_time FROM history ORDER BY id DESC LIMIT 1");
    sqlite3_close(db);
    return h;
}

// The main stream's first line about the device: the restore, if any, must
// come before the first round's table.
std::string firstDeviceLine(const std::vector<std::string>& lines)
{
    for (const auto& l : lines) {
        if (l.rfind(kRoundHead, 0) == 0 || l.rfind(kRestoreHead, 0) == 0) {
            return l;
        }
    }
    return "";
}

TEST(CrashRecovery, KilledMidRunThenRestartedOnTheSameHistory)
{
    TempDir dir;
    const std::string history = dir.file("history.db");
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> pauseUs(0, 3000);  // kill lands anywhere in a round
    HistoryState before;

    for (int run = 0; run <= kKills; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const bool last = run == kKills;
        Host host(history);
        const std::size_t rounds = 10 + 5 * static_cast<std::size_t>(run);
        ASSERT_TRUE(host.waitForRounds(rounds)) << "polling went on";
        if (run > 0) {
            EXPECT_EQ(firstDeviceLine(host.lines()),
                      kRestoreHead + before.lastRoundTime + " from the history")
                << "the last saved record is loaded before the first poll";
        }
        if (!last) {
            std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(rng)));
        }
        const int status = host.stop(last ? SIGTERM : SIGKILL);
        if (last) {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        } else {
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        }

        const HistoryState after = inspect(history);
        ASSERT_EQ(after.integrity, "ok");
        ASSERT_FALSE(after.lastRoundTime.empty());
        // A round is saved before it is shown: a kill may fall between the
        // two, never lose a round that was shown. The restore adds no row.
        const auto shown = static_cast<long long>(host.roundLines());
        EXPECT_GE(after.rows - before.rows, shown);
        EXPECT_LE(after.rows - before.rows, last ? shown : shown + 1);
        before = after;
    }
}

}  // namespace
