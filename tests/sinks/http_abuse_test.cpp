// velko-host's HTTP face as clients meet it: slow and idle clients that
// hold connections while the page and /metrics are asked for, a POST of a
// gibibyte, the token and TLS as the options set them, and settings that
// cannot work.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "tests/sinks/raw_http.h"
#include "tests/sinks/test_ca.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

using raw_http::Client;
using raw_http::Clock;
using std::chrono::milliseconds;

namespace {

// Drives the real velko-host as a child process and judges it from outside: by its HTTP answers,
// its stderr, its exit status and its memory in /proc. The fixture learns the port the system
// picked from the host's stderr, so start() has to run before a client connects, and TearDown asks
// for a clean exit. Abusers loads that same port from its own threads while the test measures. The
// settings test uses no fixture, since there the host must end by itself. The token is one shared
// constant so that stderr can be searched for it.
const std::string kToken = "c2VjcmV0LXRva2VuLWZvci10aGUtdGVzdA==";

// velko-host on its simulated meter with the page on a free loopback port.
class HostHttp : public ::testing::Test {
protected:
    void start(std::vector<std::string> extra)
    {
        std::vector<std::string> args{VELKO_HOST_PATH, "--simulate", "--interval", "500",
                                      "--history", dir.file("h.db"), "--driver-log",
                                      dir.file("driver.log"), "--http", "127.0.0.1:0"};
        // The extras go last so that a test can give an option again:
        // BeyondLoopbackWithoutATokenIsSaid passes a second --http and relies on it winning over
        // the loopback one above.
        args.insert(args.end(), extra.begin(), extra.end());
        host = std::make_unique<ChildProcess>(args);
        const std::regex where("the live page is on https?://[^ ]+:([0-9]+)/");
        std::smatch m;
        ASSERT_TRUE(host->pump([&] { return std::regex_search(host->err, m, where); },
                               std::chrono::seconds(60)))
            << host->err;
        // The match holds iterators into host->err, so the port must be taken before more output
        // is read into that string.
        port = std::stoi(m[1]);
    }
    // Runs after a failed assertion too, so a test that started the host also checks that SIGTERM
    // ends it with status 0. The pointer is null when no process was made.
    void TearDown() override
    {
        if (host) {
            host->signal(SIGTERM);
            EXPECT_EQ(host->finish(), 0) << host->err;
        }
    }

    // The host's resident size in KiB, from /proc.
    long residentKiB() const
    {
        // A line such as "VmRSS:   12345 kB" gives 12345: substr(6) cuts the label, and stol skips
        // the blanks and stops at the unit. If the process is gone or the line is absent the
        // result is -1, which the caller has to rule out before comparing.
        std::ifstream status("/proc/" + std::to_string(host->pid()) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmRSS:", 0) == 0) {
                return std::stol(line.substr(6));
            }
        }
        return -1;
    }

    // Declared before host and so destroyed after it: the directory outlives the process object
    // whose history and log lie in it.
    TempDir dir;
    std::unique_ptr<ChildProcess> host;
    int port = 0;
};

// Clients that hold connections and give nothing: `slow` send a head a byte
// every 4 s, `idle` nothing at all; each connects again, after a pause,
// when the server closes it. All are connected and the slow ones have sent
// their first bytes before ready() returns.
class Abusers {
public:
    Abusers(int port, int slow, const std::string& slowFrom, int idle, const std::string& idleFrom)
        : port_(port)
    {
        for (int i = 0; i < slow + idle; ++i) {
            const bool isSlow = i < slow;
            // The address is copied into the closure, because the constructor's arguments may be
            // temporaries that are gone while the thread still reconnects.
            threads_.emplace_back([this, isSlow, from = isSlow ? slowFrom : idleFrom] {
                hold(isSlow, from);
            });
        }
        // Set after the threads have started, which is no race: they never read it, only ready()
        // does, and that can be called only once the constructor is done.
        total_ = slow + idle;
    }
    // The threads look at stop_ between their short waits and then leave. They must be joined
    // here, as destroying a joinable std::thread ends the program; it also means the load is gone
    // before TearDown stops the host.
    ~Abusers()
    {
        stop_ = true;
        for (auto& t : threads_) {
            t.join();
        }
    }
    // Waits until each thread has had its first connection, and gives false after 30 s. Later
    // reconnections do not change held_, so the equality stays true once reached.
    bool ready()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return held_ == total_; });
    }
    int connections() const { return connections_; }

private:
    // One thread's life: connect, hold until the server closes or a send fails, pause, connect
    // again, until stop_ is set.
    void hold(bool slow, const std::string& from)
    {
        bool first = true;
        while (!stop_) {
            std::unique_ptr<Client> held;
            try {
                held = std::make_unique<Client>(port_, from);
            } catch (const std::runtime_error&) {
                // A failed connect is not counted; the pause keeps the retries from spinning, and
                // the loop condition looks at stop_ again.
                std::this_thread::sleep_for(milliseconds(100));
                continue;
            }
            Client& c = *held;
            ++connections_;
            // The head lacks its closing blank line, so the request stays incomplete. An idle
            // client sends nothing and counts as open through the short circuit.
            bool open = !slow || c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" +
                                        std::to_string(port_) + "\r\n");
            // Counts the thread once, not its connections. Changing held_ under the mutex keeps
            // the wake-up from being lost between ready()'s check and its wait.
            if (first) {
                std::lock_guard<std::mutex> lock(mutex_);
                ++held_;
                changed_.notify_all();
                first = false;
            }
            auto next = Clock::now() + std::chrono::seconds(4);
            while (open && !stop_) {
                if (c.closedWithin(milliseconds(100))) {
                    break;
                }
                if (slow && Clock::now() >= next) {
                    // Each X lengthens a header line that is never ended, so bytes keep coming but
                    // the head never completes.
                    open = c.send("X");
                    next += std::chrono::seconds(4);
                }
            }
            std::this_thread::sleep_for(milliseconds(100));
        }
    }

    int port_;
    int total_ = 0;
    std::atomic<bool> stop_{false};
    // Counts reconnections as well; atomic because the test reads it without the mutex.
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    int held_ = 0;
    std::vector<std::thread> threads_;
};

TEST_F(HostHttp, PageAndMetricsAnswerWithinASecondWhileSlowAndIdleClientsHold)
{
    start({});
    // The slow ones from an address of their own; the idle ones from the
    // scraper's, so that each scrape also takes the place of one of them.
    Abusers abusers(port, 8, "127.0.0.2", 8, "127.0.0.1");
    ASSERT_TRUE(abusers.ready());
    const milliseconds bound(1000);
    const auto end = Clock::now() + std::chrono::seconds(30);
    int asked = 0;
    int late = 0;
    milliseconds slowest(0);
    while (Clock::now() < end) {
        for (const char* path : {"/metrics", "/"}) {
            // The clock starts before the connect, so the time includes the wait for a place among
            // the held connections.
            const auto begun = Clock::now();
            Client c(port);
            c.send(raw_http::request(path, port));
            // Waits well past the one-second bound, so that a late answer is measured and counted
            // as late, not just lost.
            const std::string a = c.answer(milliseconds(5000));
            const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - begun);
            ++asked;
            slowest = std::max(slowest, took);
            EXPECT_EQ(raw_http::status(a), 200) << path << " after " << took.count() << " ms";
            if (took > bound) {
                ++late;
            }
        }
        std::this_thread::sleep_for(milliseconds(200));
    }
    EXPECT_EQ(late, 0) << late << " of " << asked << " answers took over " << bound.count()
                       << " ms; the slowest " << slowest.count() << " ms";
    // Keeps the check on late answers from passing on a handful of samples. Each pass asks twice,
    // so more than 40 takes at least 21 passes in 30 s, about 1.4 s for each, its 200 ms pause
    // included.
    EXPECT_GT(asked, 40);
    std::printf("%d answers, the slowest in %lld ms; %d connections of the abusers\n", asked,
                static_cast<long long>(slowest.count()), abusers.connections());
    // The slow ones were cut off at their deadline and came again; the idle
    // ones too, or made room for a scrape.
    EXPECT_GT(abusers.connections(), 16);
}

TEST_F(HostHttp, APostOfAGibibyteIsRefusedWithoutBeingRead)
{
    start({});
    Client warmUp(port);  // the first answers' buffers, before the measure
    warmUp.send(raw_http::request("/metrics", port));
    ASSERT_EQ(raw_http::status(warmUp.answer(milliseconds(5000))), 200);
    const long before = residentKiB();
    // Rules out the -1 of residentKiB(), which would make the growth below meaningless.
    ASSERT_GT(before, 0);

    Client c(port);
    // A client that does not wait for an answer before its body.
    ASSERT_TRUE(c.send(raw_http::request("/", port, "Content-Length: 1073741824\r\n", "POST")));
    const std::string chunk(64 * 1024, 'x');
    std::size_t sent = 0;
    // Sends up to the announced 1073741824 bytes (1 << 30) in 64 KiB pieces and stops at the first
    // send that fails.
    while (sent < (std::size_t{1} << 30) && c.send(chunk)) {
        sent += chunk.size();
    }
    // The bound is 64 MiB and not zero because sent also counts what only reached the socket
    // buffers, not just what the server read.
    EXPECT_LT(sent, std::size_t{64} << 20) << "the server took in " << (sent >> 20) << " MiB";
    // The refusal must still be readable after a send has failed, so the server may not lose its
    // answer when it cuts the body off.
    const std::string a = c.answer(milliseconds(5000));
    EXPECT_EQ(raw_http::status(a), 405) << a;
    EXPECT_EQ(raw_http::header(a, "Allow"), "GET, HEAD");
    const long after = residentKiB();
    // Both figures are in KiB, so the growth allowed is 4 MiB: a host that kept the body in memory
    // would go far over it.
    EXPECT_LT(after - before, 4 * 1024) << before << " KiB before, " << after << " KiB after";

    // A fresh connection shows that the refused POST did not keep the server from answering
    // others.
    Client next(port);
    next.send(raw_http::request("/metrics", port));
    EXPECT_EQ(raw_http::status(next.answer(milliseconds(5000))), 200);
    // Bound to loopback by default: another Host name is not answered.
    Client rebound(port);
    rebound.send("GET /metrics HTTP/1.1\r\nHost: attacker.example:" + std::to_string(port) +
                 "\r\n\r\n");
    EXPECT_EQ(raw_http::status(rebound.answer(milliseconds(5000))), 421);
}

TEST_F(HostHttp, TokenAndTlsAsTheOptionsSetThem)
{
    const test_ca::TestCa ca(dir, "host");
    // The file ends in a newline and the header sent below does not, so the 200 also shows that
    // the line end is not taken as part of the token.
    const std::string tokenFile = dir.write("token", kToken + "\n");
    start({"--http-token-file", tokenFile, "--http-cert-file", ca.certFile, "--http-key-file",
           ca.keyFile});
    EXPECT_NE(host->err.find("the live page is on https://127.0.0.1:"), std::string::npos);
    httplib::SSLClient client("127.0.0.1", port);
    client.set_ca_cert_path(ca.caFile.c_str());
    // With verification on, a request succeeds only if the host's certificate chains to this
    // test's CA, so the assertion on res checks TLS as well.
    client.enable_server_certificate_verification(true);
    // The middle case sends the first 20 of the token's 36 characters: a matching beginning must
    // not be enough.
    const struct {
        std::string authorization;
        int status;
    } cases[] = {{"", 401}, {"Bearer " + kToken.substr(0, 20), 401}, {"Bearer " + kToken, 200}};
    for (const auto& c : cases) {
        httplib::Headers h;
        // An empty entry means no Authorization header at all, not one with an empty value.
        if (!c.authorization.empty()) {
            h.emplace("Authorization", c.authorization);
        }
        auto res = client.Get("/metrics", h);
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, c.status) << c.authorization;
        if (c.status == 200) {
            EXPECT_NE(res->body.find("# TYPE velko_voltage_volts gauge"), std::string::npos);
        } else {
            EXPECT_NE(res->get_header_value("WWW-Authenticate").find("Bearer"), std::string::npos);
        }
    }
    EXPECT_EQ(host->err.find(kToken), std::string::npos) << "the token is shown";
}

TEST_F(HostHttp, BeyondLoopbackWithoutATokenIsSaid)
{
    start({"--http", "0.0.0.0:0"});
    // Looks only at what start() has read, so the host has to say this no later than the line that
    // names the page.
    EXPECT_NE(host->err.find("is reached beyond loopback without a token"), std::string::npos)
        << host->err;
}

// velko-host with settings that cannot work: exit 2 and one line that
// names the fault, and not the token.
TEST(HostHttpSettings, ThatCannotWorkExitTwoWithOneLine)
{
    TempDir dir;
    const test_ca::TestCa ca(dir, "good");
    // A second CA supplies a key that is well formed but belongs to another certificate, for the
    // mismatch case.
    const test_ca::TestCa other(dir, "other");
    const std::string token = dir.write("token", kToken + "\n");
    const std::string shortToken = dir.write("short", "abc\n");
    // Every call writes the same site.json, so a host must have finished before the next case is
    // written. The argument is pasted in as raw JSON.
    const auto site = [&dir](const std::string& http) {
        return dir.write("site.json", R"({"history":")" + dir.file("h.db") +
                                          R"(","devices":[{"dataId":1,"port":"/dev/null"}],"http":)" +
                                          http + "}");
    };
    // Each case adds its options to a command line that is otherwise complete, so the fault
    // reported can only come from them.
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--http-token-file", dir.file("none")},
         "token file " + dir.file("none") + ": cannot be opened"},
        {{"--http-token-file", shortToken}, "shorter than 16 characters"},
        {{"--http-cert-file", ca.certFile}, "--http-cert-file and --http-key-file go together"},
        {{"--http-cert-file", ca.certFile, "--http-key-file", other.keyFile},
         "is not the key of certificate file " + ca.certFile},
        {{"--http-cert-file", dir.file("none.pem"), "--http-key-file", ca.keyFile},
         "certificate file " + dir.file("none.pem") + ": cannot be opened"},
        {{"--http-max-connections", "1"}, "--http-max-connections"},
        {{"--http-token", kToken}, "--http-token: a token on the command line"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{VELKO_HOST_PATH, "--simulate", "--history", dir.file("h.db"),
                                      "--http", "127.0.0.1:0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ChildProcess p(args);
        EXPECT_EQ(p.finish(), 2) << c.says << ": " << p.err;
        // Exactly one line: neither a usage text nor a follow-on error may come with it.
        EXPECT_EQ(p.errLines().size(), 1u) << p.err;
        EXPECT_NE(p.err.find(c.says), std::string::npos) << p.err;
        // Matters most for the --http-token case, where the refused argument is the token itself
        // and must not be echoed.
        EXPECT_EQ(p.err.find(kToken), std::string::npos) << p.err;
    }
    // Similar faults by way of the site file, where the message has to name the JSON key instead
    // of the option.
    const struct {
        std::string http;
        std::string says;
    } sites[] = {
        {R"({"token":")" + kToken + R"("})", "http.token: a token is not kept in the site file"},
        {R"({"certFile":")" + ca.certFile + R"("})", "http: certFile and keyFile go together"},
        {R"({"maxClientConnections":0})", "http.maxClientConnections"},
        {R"({"tokenFile":")" + shortToken + R"("})", "shorter than 16 characters"},
    };
    for (const auto& s : sites) {
        ChildProcess p({VELKO_HOST_PATH, "--config", site(s.http)});
        EXPECT_EQ(p.finish(), 2) << s.says << ": " << p.err;
        EXPECT_EQ(p.errLines().size(), 1u) << p.err;
        EXPECT_NE(p.err.find(s.says), std::string::npos) << p.err;
        EXPECT_EQ(p.err.find(kToken), std::string::npos) << p.err;
    }
    // Without --http the options have nothing to go with.
    ChildProcess p({VELKO_HOST_PATH, "--simulate", "--http-token-file", token});
    // The token file itself is a good one, so the status comes from the missing --http alone.
    EXPECT_EQ(p.finish(), 2);
    EXPECT_NE(p.err.find("the --http-... options go with --http"), std::string::npos) << p.err;
}

}  // namespace
