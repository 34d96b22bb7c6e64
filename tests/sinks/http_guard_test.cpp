// The HTTP server's guard: request heads checked as they arrive, the token,
// TLS with a CA made here, and the front's connections: deadlines, limits,
// who gives way, and that slow, idle or refused clients hold no worker.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "tests/sinks/raw_http.h"
#include "tests/sinks/test_ca.h"
#include "tests/support/temp_dir.h"
#include "tools/common/cli.h"
#include "tools/sinks/http_access.h"
#include "tools/sinks/http_head.h"
#include "tools/sinks/http_server.h"
#include "tools/sinks/http_sink.h"
#include "tools/sinks/tls_session.h"

using namespace velko_sinks;
using raw_http::Client;
using std::chrono::milliseconds;
using Outcome = HeadCheck::Outcome;

namespace {

// Passed to waits that are expected to succeed, and to those for a close that should follow at
// once. Waits for a configured timeout to run out use longer or shorter spans of their own.
constexpr milliseconds kAnswerWithin{5000};  // generous: a busy machine; what is
                                             // tested waits for far longer otherwise
const std::string kToken = "Zm9vYmFyYmF6cXV1eA-_.~+/==";
// No real head can have this length, so it can stand for "compare with the size of the bytes
// given" and spare the table from repeating long strings. The loop in the test replaces it before
// comparing.
constexpr std::size_t kWhole = ~std::size_t{0};  // served: all of the bytes are the head

// --- the head -------------------------------------------------------------

std::string headerLines(int count)
{
    // The index keeps the names distinct, so no line repeats a header. Sixty-five lines come to
    // only 575 bytes, far below the 17,000 that the size case needs, so a 431 for them can only
    // come from the line count.
    std::string s;
    for (int i = 0; i < count; ++i) {
        s += "X-" + std::to_string(i) + ": v\r\n";
    }
    return s;
}

// Runs examineHead on plain strings, without a socket. A string may stop anywhere, as a read from
// the network may, so the table covers three results: wait for more, refuse with a status, or
// serve and say where the head ends.
TEST(HeadCheck, RefusesAsSoonAsTheBytesShowTheFaultAndServesWholeHeads)
{
    // Both the token and the three rule sets must outlive the table: the locked rules hold the
    // token's address, and the cases hold references to the rules.
    const AccessToken token(kToken);
    HeadRules open;
    HeadRules loopback;
    // The port belongs to the name: "localhost" alone is answered with 421. Letter case does not
    // matter, since LocalHost:8080 is served. The other two rule sets leave the list empty, which
    // accepts any Host and even a head without one.
    loopback.hosts = {"127.0.0.1:8080", "localhost:8080"};
    HeadRules locked;
    locked.token = &token;
    const std::string get = "GET /metrics?x=1 HTTP/1.1\r\nHost: a\r\n\r\n";
    // The sizes in the table sit right at the limits. "GET /" is 5 bytes and " HTTP/1.1" is 9, so
    // 8192 - 14 letters between them make a request line of exactly 8192 bytes, which is served.
    // Likewise 64 header lines pass and 65 do not, whether or not the head is finished.
    const struct {
        const char* name;
        std::string bytes;
        const HeadRules& rules;
        Outcome outcome;
        // Compared for refusals only; the 0 in the other rows is a filler.
        int status;  // Refuse
        // Compared for served heads only, so the 0 of a refused or unfinished row is not checked.
        std::size_t length;  // Serve: the head's bytes
    } cases[] = {
        {"whole", get, open, Outcome::Serve, 0, kWhole},
        {"with a second request behind it", get + "GET / HT", open, Outcome::Serve, 0, get.size()},
        {"method so far", "GE", open, Outcome::More, 0, 0},
        {"line so far", "GET /metrics HTTP/1.1\r\nHo", open, Outcome::More, 0, 0},
        {"HEAD", "HEAD / HTTP/1.0\r\n\r\n", open, Outcome::Serve, 0, kWhole},
        // Another method is refused from its first bytes, before any body.
        {"POST, first letter", "P", open, Outcome::Refuse, 405, 0},
        {"POST with a body announced", "POST / HTTP/1.1\r\nContent-Length: 1073741824\r\n\r\n",
         open, Outcome::Refuse, 405, 0},
        {"PUT", "PUT / HTTP/1.1\r\n", open, Outcome::Refuse, 405, 0},
        {"DELETE", "DELETE ", open, Outcome::Refuse, 405, 0},
        {"OPTIONS", "OPTIONS * HTTP/1.1\r\n\r\n", open, Outcome::Refuse, 405, 0},
        {"GETS", "GETS / HTTP/1.1\r\n\r\n", open, Outcome::Refuse, 405, 0},
        {"TLS hello on the plain port", std::string("\x16\x03\x01\x02\x00", 5), open,
         Outcome::Refuse, 400, 0},
        // A body of a GET, in any form, is refused too.
        {"GET with Content-Length", "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", open,
         Outcome::Refuse, 400, 0},
        {"GET with Transfer-Encoding", "GET / HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n", open,
         Outcome::Refuse, 400, 0},
        {"GET with Content-Length 0", "GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", open,
         Outcome::Serve, 0, kWhole},
        // Sizes.
        {"request line too long", "GET /" + std::string(9000, 'a'), open, Outcome::Refuse, 414, 0},
        {"request line just fits", "GET /" + std::string(8192 - 14, 'a') + " HTTP/1.1\r\n\r\n",
         open, Outcome::Serve, 0, kWhole},
        {"head too long, unfinished",
         "GET / HTTP/1.1\r\nX: " + std::string(17000, 'a'), open, Outcome::Refuse, 431, 0},
        {"too many lines, unfinished", "GET / HTTP/1.1\r\n" + headerLines(65), open,
         Outcome::Refuse, 431, 0},
        {"too many lines", "GET / HTTP/1.1\r\n" + headerLines(65) + "\r\n", open, Outcome::Refuse,
         431, 0},
        {"as many lines as allowed", "GET / HTTP/1.1\r\n" + headerLines(64) + "\r\n", open,
         Outcome::Serve, 0, kWhole},
        // Malformed lines.
        {"no version", "GET /\r\n\r\n", open, Outcome::Refuse, 400, 0},
        {"HTTP/2", "GET / HTTP/2.0\r\n\r\n", open, Outcome::Refuse, 400, 0},
        {"absolute target", "GET http://a/ HTTP/1.1\r\n\r\n", open, Outcome::Refuse, 400, 0},
        {"bare LF", "GET / HTTP/1.1\r\nX: a\nContent-Length: 5\r\n\r\n", open, Outcome::Refuse, 400,
         0},
        {"folded line", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", open, Outcome::Refuse, 400, 0},
        {"space before the colon", "GET / HTTP/1.1\r\nContent-Length : 5\r\n\r\n", open,
         Outcome::Refuse, 400, 0},
        {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", open, Outcome::Refuse,
         400, 0},
        // The Host on loopback.
        {"loopback Host", "GET / HTTP/1.1\r\nHost: LocalHost:8080\r\n\r\n", loopback,
         Outcome::Serve, 0, kWhole},
        {"another Host", "GET / HTTP/1.1\r\nHost: evil.example:8080\r\n\r\n", loopback,
         Outcome::Refuse, 421, 0},
        {"the port left out", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", loopback,
         Outcome::Refuse, 421, 0},
        {"no Host", "GET / HTTP/1.1\r\n\r\n", loopback, Outcome::Refuse, 400, 0},
        // The token.
        {"Bearer", "GET / HTTP/1.1\r\nAuthorization: Bearer " + kToken + "\r\n\r\n", locked,
         Outcome::Serve, 0, kWhole},
        {"no token", "GET / HTTP/1.1\r\n\r\n", locked, Outcome::Refuse, 401, 0},
        {"wrong token", "GET / HTTP/1.1\r\nAuthorization: Bearer " + kToken + "x\r\n\r\n", locked,
         Outcome::Refuse, 401, 0},
        {"two tokens",
         "GET / HTTP/1.1\r\nAuthorization: Bearer x\r\nAuthorization: Bearer " + kToken +
             "\r\n\r\n",
         locked, Outcome::Refuse, 401, 0},
    };
    for (const auto& c : cases) {
        const HeadCheck h = examineHead(c.bytes, c.rules);
        // The reason text goes into the message because a wrong outcome alone would not tell which
        // rule decided.
        EXPECT_EQ(h.outcome, c.outcome) << c.name << ": " << h.why;
        if (c.outcome == Outcome::Refuse) {
            EXPECT_EQ(h.status, c.status) << c.name << ": " << h.why;
        }
        if (c.outcome == Outcome::Serve) {
            // The length must stop at the blank line, as the bytes behind it belong to the next
            // request. In the row with a second request, 46 bytes are given and 38 must be
            // reported; a length of 46 would swallow the start of that request.
            EXPECT_EQ(h.length, c.length == kWhole ? c.bytes.size() : c.length) << c.name;
        }
    }
    // The path comes without its query: "/metrics?x=1" has to find the route "/metrics".
    EXPECT_EQ(examineHead(get, open).path, "/metrics");
    // This head lacks its blank line, yet the method is already reported. A refusal may come
    // before the head is complete, and the answer to a HEAD must then go out without a body.
    EXPECT_TRUE(examineHead("HEAD / HTTP/1.1\r\nX: y\r\n", open).headMethod);
    // A wrong token and a missing one are both 401, but they are told apart here because the
    // challenge differs: only the wrong one gets error="invalid_token", as
    // TheTokenIsNeededForEveryRoute checks.
    EXPECT_TRUE(examineHead("GET / HTTP/1.1\r\nAuthorization: Bearer nope\r\n\r\n", locked).badToken);
    EXPECT_FALSE(examineHead("GET / HTTP/1.1\r\n\r\n", locked).badToken);
}

// --- the token ------------------------------------------------------------

std::string base64(const std::string& s)
{
    // An encoder local to the tests, so that the decoding behind presentedToken is checked against
    // independent code.
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Takes three bytes at a time as one 24-bit number and writes it as four 6-bit digits. "u:p"
    // is 0x753A70, which splits into 29, 19, 41 and 48 and gives "dTpw". An empty string gives an
    // empty result.
    for (std::size_t i = 0; i < s.size(); i += 3) {
        // The cast keeps a byte of 0x80 or more from being sign-extended where char is signed,
        // which would set the bits above it.
        unsigned v = static_cast<unsigned char>(s[i]) << 16;
        if (i + 1 < s.size()) {
            v |= static_cast<unsigned char>(s[i + 1]) << 8;
        }
        if (i + 2 < s.size()) {
            v |= static_cast<unsigned char>(s[i + 2]);
        }
        out += kDigits[(v >> 18) & 63];
        out += kDigits[(v >> 12) & 63];
        // Digits without a source byte become padding: one byte left over gives two '=' signs, two
        // give one. In ":a:b" the last group holds only "b" and becomes "Yg==".
        out += i + 1 < s.size() ? kDigits[(v >> 6) & 63] : '=';
        out += i + 2 < s.size() ? kDigits[v & 63] : '=';
    }
    return out;
}

// Separates what a header presents from whether it is right: presentedToken only extracts the
// candidate, and AccessToken::matches compares it. For Basic the user name is dropped and the
// password is the candidate, split at the first colon, so ":a:b" presents "a:b".
TEST(AccessToken, WhatAnAuthorizationPresents)
{
    const struct {
        std::string value;
        bool presents;
        std::string token;
    } cases[] = {
        {"Bearer abc", true, "abc"},
        {"bearer   abc", true, "abc"},
        {"Basic " + base64("operator:" + kToken), true, kToken},
        {"Basic " + base64(":a:b"), true, "a:b"},  // the password may hold a colon
        {"Basic " + base64("no-colon"), false, ""},
        {"Basic not*base64", false, ""},
        {"Basic " + base64("u:p").substr(1), false, ""},
        {"Digest abc", false, ""},
        {"Bearer", false, ""},
        {"Bearer ", false, ""},
    };
    for (const auto& c : cases) {
        const auto t = presentedToken(c.value);
        EXPECT_EQ(t.has_value(), c.presents) << c.value;
        // An optional that should have been empty is reported by the check above; comparing its
        // text as well would only add noise, and an empty one must not be dereferenced.
        if (t && c.presents) {
            EXPECT_EQ(*t, c.token) << c.value;
        }
    }
    const AccessToken token(kToken);
    EXPECT_TRUE(token.matches(kToken));
    // One character less, one more and nothing at all: a comparison that stopped at the shorter
    // length would accept some of these.
    EXPECT_FALSE(token.matches(kToken.substr(0, kToken.size() - 1)));
    EXPECT_FALSE(token.matches(kToken + "x"));
    EXPECT_FALSE(token.matches(""));
}

// Each row is a file's content and the outcome: either the first line comes back as the token, or
// a UsageError names the file and the reason without repeating the content.
TEST(AccessToken, TheTokenFileIsCheckedAndNeverQuoted)
{
    TempDir dir;
    const struct {
        const char* content;  // nullptr: no file
        // Sixteen characters are the smallest token accepted and fifteen are too few. An '=' may
        // stand only at the end, so "abcdefghijklmnop=q" is refused while the same letters
        // followed by "==" are read.
        const char* says;     // empty: read
    } cases[] = {
        {nullptr, "cannot be opened"},
        {"", "the first line is empty"},
        {"\nsecond-line-token-123456", "the first line is empty"},
        {"short-token-1234", ""},  // 16 characters
        {"short-token-123", "shorter than 16"},
        {"with space in the token", "A-Z a-z"},
        {"abcdefghijklmnop=q", "A-Z a-z"},
        {"abcdefghijklmnop==\r\nrest", ""},
    };
    for (const auto& c : cases) {
        const std::string file = dir.file("token");
        // Clears what the previous row left, so that the row without a file really finds none.
        dir.remove("token");
        if (c.content != nullptr) {
            dir.write("token", c.content);
        }
        try {
            const std::string t = readTokenFile(file);
            // Reaching this line means the file was read, which is a failure for a row that names
            // an error.
            EXPECT_STREQ(c.says, "") << "read \"" << t << "\"";
            // The expected token is the content up to the carriage return; without one, find
            // returns npos and substr takes the whole string. "abcdefghijklmnop==\r\nrest" must
            // give "abcdefghijklmnop==".
            EXPECT_EQ(t, std::string(c.content).substr(0, std::string(c.content).find('\r')));
        } catch (const velko_common::UsageError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.says), std::string::npos) << what;
            // Searching for an empty string succeeds in any text, so the check above would let an
            // unexpected error pass for a row that should be read. This one catches it.
            EXPECT_NE(std::string(c.says), "") << what;
            EXPECT_NE(what.find(file), std::string::npos) << what;
            // An empty content would be "found" in any message, so the search for a quoted token
            // makes sense only when there is something to find.
            if (c.content != nullptr && *c.content != '\0') {
                EXPECT_EQ(what.find(c.content), std::string::npos) << "quotes the token: " << what;
            }
        }
    }
}

// --- the front --------------------------------------------------------------

// Handlers of the heavy route wait here until the test lets them go.
class Gate {
public:
    // Counts the arrival before it blocks, so a test can wait until a handler truly occupies a
    // worker. Once the gate is open it stays open, and later calls pass straight through.
    void pass()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ++entered_;
        changed_.notify_all();
        // The wait releases the mutex, which lets further handlers in and lets open() run. The
        // predicate covers spurious wakeups and a gate opened before the handler came.
        changed_.wait(lock, [this] { return open_; });
    }
    // Waits for the total of arrivals so far, not for handlers inside at the moment, since the
    // count does not go down. Returns false when the time runs out, so callers assert on it.
    bool waitEntered(int n)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kAnswerWithin, [&] { return entered_ >= n; });
    }
    // Read without waiting, to show that a further heavy request has not reached a worker.
    int entered()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return entered_;
    }
    // May be called more than once: several tests open the gate themselves and TearDown opens it
    // again.
    void open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
};

// The strictest setup for the tests: a single worker, so that anything that wrongly occupies it
// stalls the next request. The 60 s time-outs are twelve times kAnswerWithin, so a stall fails the
// test instead of being resolved by a deadline.
HttpLimits testLimits()
{
    HttpLimits l;
    l.workers = 1;
    // With no light worker, the light routes share the one worker with the heavy route.
    // LightRoutesHaveAWorkerOfTheirOwn sets this to 1.
    l.lightWorkers = 0;
    // Far longer than any answer may take here: a client that held a
    // worker would show.
    l.idleTimeout = milliseconds(60000);
    l.headerTimeout = milliseconds(60000);
    return l;
}

// A server with two light routes and one heavy one that blocks in the gate. Tests first adjust the
// limits, and the token or TLS where needed, then call start() and talk to the port over raw
// sockets or a TLS client. The server is not started in a SetUp because those settings come before
// listening.
class Front : public ::testing::Test {
protected:
    void start(const HttpLimits& limits, const std::string& address = "127.0.0.1")
    {
        server.get("/", [](const HttpRequest&, HttpResponse& res) {
            res.body = "page";
            res.contentType = "text/plain";
        });
        server.get("/metrics", [](const HttpRequest&, HttpResponse& res) {
            res.body = "metrics";
            res.contentType = "text/plain";
        });
        server.get(
            "/heavy",
            [this](const HttpRequest&, HttpResponse& res) {
                // Blocks the worker thread itself, which is how the tests keep a worker busy for
                // as long as they need.
                gate.pass();
                res.body = "heavy";
                res.contentType = "text/plain";
            },
            HttpServer::Cost::Heavy);
        // A header set for the whole server, so that the tests can check that refusals made
        // without a handler carry it too.
        server.setHeaders({{"X-Content-Type-Options", "nosniff"}});
        server.setLimits(limits);
        // Port 0 lets the system choose a free port, so parallel test runs do not collide. The
        // number returned goes into the Host headers, which must match it on loopback.
        port = server.listen(address, 0);
        ASSERT_GT(port, 0);
    }
    void TearDown() override
    {
        // The gate comes first: a handler still blocked in pass() has nothing else to wake it
        // while the server stops. This runs after a failed assertion as well.
        gate.open();
        server.stop();
    }

    // A request on a connection of its own; its answer.
    std::string ask(const std::string& path, const std::string& from = "127.0.0.1",
                    const std::string& extra = "")
    {
        Client c(port, from);
        c.send(raw_http::request(path, port, extra));
        return c.answer(kAnswerWithin);
    }

    // Declared before the server and therefore destroyed after it, because the heavy handler uses
    // the gate through the fixture.
    Gate gate;
    HttpServer server;
    int port = 0;
};

TEST_F(Front, SlowIdleAndKeptAliveClientsHoldNoWorker)
{
    HttpLimits l = testLimits();
    // The 18 connections held here and the one ask() adds come from the same address. A lower
    // limit would close the oldest of them, and the test would no longer show that held
    // connections cost no worker.
    l.maxClientConnections = 32;
    start(l);  // one worker
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 6; ++i) {
        held.push_back(std::make_unique<Client>(port));
        // Stops in the middle of the Host line. The "\r\n\r\n" sent to held[0] at the end
        // completes that line and adds the blank one.
        held.back()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port));
        held.push_back(std::make_unique<Client>(port));  // says nothing
        held.push_back(std::make_unique<Client>(port));
        held.back()->send(raw_http::request("/", port));
        // Waiting for the answer makes sure this connection is past its request and idle before
        // the next is opened.
        ASSERT_EQ(raw_http::status(held.back()->answer(kAnswerWithin)), 200);  // and stays open
    }
    for (const char* path : {"/metrics", "/heavy"}) {
        // Opened beforehand, so that /heavy returns at once: here only the route's way to the
        // worker matters, not a blocked handler.
        gate.open();
        const std::string a = ask(path);
        EXPECT_EQ(raw_http::status(a), 200) << path << ": " << a;
    }
    // The half-sent head is still waited for, and answered once whole.
    held[0]->send("\r\n\r\n");
    EXPECT_EQ(raw_http::status(held[0]->answer(kAnswerWithin)), 200);
}

TEST_F(Front, OtherMethodsAreRefusedBeforeTheirBodyAndTheConnectionClosed)
{
    start(testLimits());
    for (const std::string method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
        Client c(port);
        // A body announced and never sent: nothing waits for it.
        c.send(raw_http::request("/metrics", port, "Content-Length: 10\r\n", method));
        const std::string a = c.answer(kAnswerWithin);
        // The 10 bytes announced are not sent, so a server that read the body first would give no
        // answer within the wait.
        EXPECT_EQ(raw_http::status(a), 405) << method << ": " << a;
        EXPECT_EQ(raw_http::header(a, "Allow"), "GET, HEAD") << method;
        EXPECT_EQ(raw_http::header(a, "Connection"), "close") << method;
        EXPECT_EQ(raw_http::header(a, "X-Content-Type-Options"), "nosniff") << method;
        // The connection cannot be reused after such a refusal: body bytes arriving later would be
        // read as the start of the next request.
        EXPECT_TRUE(c.closedWithin(kAnswerWithin)) << method;
    }
    // A HEAD is refused without a body.
    Client c(port);
    c.send(raw_http::request("/", port, "Content-Length: 3\r\n", "HEAD"));
    // The flag tells the reader that this answers a HEAD, so it must not wait for a body even if
    // the head announces one.
    const std::string a = c.answer(kAnswerWithin, true);
    EXPECT_EQ(raw_http::status(a), 400) << a;
    ASSERT_TRUE(c.closedWithin(kAnswerWithin));
    // Nothing may follow the head of the answer; a body sent by mistake would show up here.
    EXPECT_EQ(c.before, "");
}

TEST_F(Front, AHeadTooLargeIsRefusedWithoutBeingReadWhole)
{
    start(testLimits());
    Client c(port);
    c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n");
    // 40,000 header lines of 8 KiB: the answer comes after the first few.
    const std::string line = "X-Filler: " + std::string(8192, 'a') + "\r\n";
    int sent = 0;
    // A send fails once the server has closed its side, and that is what ends the loop. Each line
    // is 8204 bytes, so reading all of them would mean about 328 MB.
    while (sent < 40000 && c.send(line)) {
        ++sent;
    }
    EXPECT_LT(sent, 40000);
    // The answer must still be readable although the client kept sending. With TCP, closing a
    // socket that has unread input can reset the connection and discard an answer on its way.
    const std::string a = c.answer(kAnswerWithin);
    EXPECT_EQ(raw_http::status(a), 431) << a;
}

// Two clocks are told apart with three connections: one sends a head too slowly, one sends
// nothing, and one falls idle after an answered request. The first is told 408, the other two are
// closed silently.
TEST_F(Front, AHeadIsCutOffAtItsDeadlineAndAnIdleConnectionAtItsOwn)
{
    HttpLimits l = testLimits();
    l.idleTimeout = milliseconds(1000);
    l.headerTimeout = milliseconds(2000);
    start(l);
    // Taken before the connections are opened, so the measured time cannot come out shorter than
    // the deadline it is compared with.
    const auto begun = raw_http::Clock::now();
    Client slow(port);
    Client idle(port);
    Client kept(port);
    kept.send(raw_http::request("/", port));
    ASSERT_EQ(raw_http::status(kept.answer(kAnswerWithin)), 200);
    EXPECT_FALSE(idle.closedWithin(milliseconds(300)));  // not before its time
    slow.send("GET / HTTP/1.1\r\n");
    // A byte every 300 ms: each read comes well within any per-read time-out.
    std::string a;
    // The 20 s bound only ends the test if the deadline does not work; the cut is due after about
    // 2 s.
    while (raw_http::Clock::now() - begun < milliseconds(20000)) {
        if (!slow.send("X")) {
            break;
        }
        // Doubles as the pause between bytes: it waits up to 300 ms and gives an empty string if
        // nothing came. The gaps stay below the idle time of 1000 ms, while the whole head runs
        // past 2000 ms after some seven rounds, so only a deadline for the complete head can end
        // it.
        a = slow.answer(milliseconds(300));
        if (!a.empty()) {
            break;
        }
    }
    const auto cut = raw_http::Clock::now();
    EXPECT_EQ(raw_http::status(a), 408) << a;
    EXPECT_GE(cut - begun, l.headerTimeout);
    EXPECT_LT(cut - begun, milliseconds(20000));
    // Closed without a word, once their time was up.
    ASSERT_TRUE(idle.closedWithin(milliseconds(20000)));
    // No request had begun, so an error answer would have nothing to answer.
    EXPECT_EQ(idle.before, "");
    ASSERT_TRUE(kept.closedWithin(milliseconds(20000)));
    EXPECT_EQ(kept.before, "");
}

TEST_F(Front, AConnectionCarriesRequestsOneAfterAnother)
{
    start(testLimits());
    Client c(port);
    for (const char* path : {"/", "/metrics", "/nowhere"}) {
        c.send(raw_http::request(path, port));
        const std::string a = c.answer(kAnswerWithin);
        // The 404 comes last in this loop, and the requests after it use the same connection: an
        // unknown path does not close it.
        EXPECT_EQ(raw_http::status(a), std::string(path) == "/nowhere" ? 404 : 200) << a;
    }
    // Two at once: answered in their order.
    c.send(raw_http::request("/metrics", port) + raw_http::request("/", port));
    // Both requests may arrive in one read. The server has to keep the bytes behind the first head
    // and answer them next; losing them would leave the second answer missing.
    EXPECT_EQ(raw_http::body(c.answer(kAnswerWithin)), "metrics");
    EXPECT_EQ(raw_http::body(c.answer(kAnswerWithin)), "page");
    // The last one asks to close.
    c.send(raw_http::request("/", port, "Connection: close\r\n"));
    EXPECT_EQ(raw_http::status(c.answer(kAnswerWithin)), 200);
    EXPECT_TRUE(c.closedWithin(kAnswerWithin));
}

TEST_F(Front, AClientsOldestWaitingConnectionGivesWayToItsNewest)
{
    HttpLimits l = testLimits();
    // Two connections are allowed per address. The first and second fill the quota, and the one
    // ask() opens is the third, so the first has to go.
    l.maxClientConnections = 2;
    start(l);
    Client first(port);
    first.send(raw_http::request("/", port));
    // The answer is awaited so that this connection is idle and clearly older than the next. One
    // with a request at a worker would not be a candidate, as
    // ConnectionsWithARequestAtAWorkerAreNotTakenAway shows.
    ASSERT_EQ(raw_http::status(first.answer(kAnswerWithin)), 200);
    Client second(port);
    second.send(raw_http::request("/", port));
    ASSERT_EQ(raw_http::status(second.answer(kAnswerWithin)), 200);
    // Another client's connections are not touched.
    Client other(port, "127.0.0.2");
    other.send(raw_http::request("/", port));
    ASSERT_EQ(raw_http::status(other.answer(kAnswerWithin)), 200);

    EXPECT_EQ(raw_http::status(ask("/metrics")), 200);
    EXPECT_TRUE(first.closedWithin(kAnswerWithin));
    // A new request on each proves they are still open: the limit removed one connection, and only
    // from the client that exceeded it.
    for (Client* c : {&second, &other}) {
        c->send(raw_http::request("/", port));
        EXPECT_EQ(raw_http::status(c->answer(kAnswerWithin)), 200);
    }
}

TEST_F(Front, WhenAllConnectionsAreTakenTheBusiestClientGivesWay)
{
    HttpLimits l = testLimits();
    l.maxConnections = 3;
    start(l);
    std::vector<std::unique_ptr<Client>> c;
    for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.3"}) {
        c.push_back(std::make_unique<Client>(port, from));
        c.back()->send(raw_http::request("/", port));
        ASSERT_EQ(raw_http::status(c.back()->answer(kAnswerWithin)), 200);
    }
    EXPECT_EQ(raw_http::status(ask("/metrics")), 200);  // the scraper gets in
    EXPECT_TRUE(c[0]->closedWithin(kAnswerWithin));
    // The client with a single connection keeps it, although it is no busier or quieter than the
    // others: what counts is how many each one holds.
    c[2]->send(raw_http::request("/", port));
    EXPECT_EQ(raw_http::status(c[2]->answer(kAnswerWithin)), 200);
}

TEST_F(Front, ConnectionsWithARequestAtAWorkerAreNotTakenAway)
{
    HttpLimits l = testLimits();
    l.maxConnections = 2;
    // One worker for each of the two connections, so that both requests are in a handler and
    // neither is merely queued.
    l.workers = 2;
    start(l);
    Client a(port, "127.0.0.2");
    Client b(port, "127.0.0.3");
    a.send(raw_http::request("/heavy", port));
    b.send(raw_http::request("/heavy", port));
    // Without this wait a connection might still count as idle when the late one arrives, and
    // would then be closed in its favour.
    ASSERT_TRUE(gate.waitEntered(2));
    Client late(port);  // accepted by the kernel, closed by the front
    late.send(raw_http::request("/metrics", port));
    EXPECT_TRUE(late.closedWithin(kAnswerWithin));
    // The newcomer is dropped without even an error answer, since no place was free for it.
    EXPECT_EQ(late.before, "");
    gate.open();
    EXPECT_EQ(raw_http::body(a.answer(kAnswerWithin)), "heavy");
    EXPECT_EQ(raw_http::body(b.answer(kAnswerWithin)), "heavy");
}

TEST_F(Front, LightRoutesHaveAWorkerOfTheirOwn)
{
    HttpLimits l = testLimits();
    l.lightWorkers = 1;
    start(l);
    Client first(port);
    Client second(port);
    first.send(raw_http::request("/heavy", port));
    // Makes sure the first heavy request holds the shared worker before the second is sent, so
    // that the second has to queue.
    ASSERT_TRUE(gate.waitEntered(1));
    second.send(raw_http::request("/heavy", port));
    EXPECT_EQ(raw_http::body(ask("/metrics")), "metrics");
    EXPECT_EQ(raw_http::body(ask("/")), "page");
    // Also shows that the light worker does not pick up heavy work when it is free: it has just
    // answered two requests while the second heavy one was waiting.
    EXPECT_EQ(gate.entered(), 1);  // the second heavy one waits for the shared worker
    gate.open();
    EXPECT_EQ(raw_http::body(first.answer(kAnswerWithin)), "heavy");
    EXPECT_EQ(raw_http::body(second.answer(kAnswerWithin)), "heavy");
}

TEST_F(Front, OnLoopbackOnlyLoopbackNamesAreAnswered)
{
    start(testLimits());
    const std::string p = std::to_string(port);
    const struct {
        std::string host;
        int status;
    } cases[] = {
        {"127.0.0.1:" + p, 200}, {"localhost:" + p, 200},   {"LOCALHOST:" + p, 200},
        {"[::1]:" + p, 200},     {"evil.example:" + p, 421}, {"127.0.0.1", 421},
        {"localhost.:" + p, 421}, {"127.0.0.1:1" + p, 421},
    };
    for (const auto& c : cases) {
        Client cl(port);
        cl.send("GET / HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
        EXPECT_EQ(raw_http::status(cl.answer(kAnswerWithin)), c.status) << c.host;
    }
}

TEST_F(Front, BeyondLoopbackAnyHostIsAnswered)
{
    start(testLimits(), "0.0.0.0");
    // The rule follows the address listened on, not the peer's: the client below still connects
    // over loopback, yet a foreign Host is served.
    EXPECT_FALSE(server.loopback());
    Client cl(port);
    cl.send("GET / HTTP/1.1\r\nHost: unit-7.plant.example:" + std::to_string(port) + "\r\n\r\n");
    EXPECT_EQ(raw_http::status(cl.answer(kAnswerWithin)), 200);
}

// Checks the token before the route and before any handler, with the same six headers on three
// paths. "Basic" with the token as user name counts as a wrong token, while the unknown scheme
// "Token" counts as none, which shows in the challenge.
TEST_F(Front, TheTokenIsNeededForEveryRoute)
{
    server.requireToken(kToken);
    start(testLimits());
    const struct {
        std::string authorization;  // empty: none
        int status;
        std::string challenge;  // the Bearer one
    } cases[] = {
        {"", 401, "Bearer realm=\"velko-host\""},
        {"Bearer " + kToken, 200, ""},
        {"Basic " + base64("anyone:" + kToken), 200, ""},
        {"Bearer " + kToken.substr(1), 401, "Bearer realm=\"velko-host\", error=\"invalid_token\""},
        {"Basic " + base64(kToken + ":"), 401,
         "Bearer realm=\"velko-host\", error=\"invalid_token\""},
        {"Token " + kToken, 401, "Bearer realm=\"velko-host\""},
    };
    for (const char* path : {"/", "/metrics", "/nowhere"}) {
        for (const auto& c : cases) {
            const std::string a = ask(path, "127.0.0.1",
                                      c.authorization.empty()
                                          ? ""
                                          : "Authorization: " + c.authorization + "\r\n");
            // With the right token an unknown path is 404, without it 401, so a client that is not
            // let in cannot find out which routes exist.
            const int expected = c.status == 200 && std::string(path) == "/nowhere" ? 404 : c.status;
            EXPECT_EQ(raw_http::status(a), expected) << path << " " << c.authorization;
            EXPECT_EQ(raw_http::header(a, "WWW-Authenticate"), c.challenge) << c.authorization;
            if (c.status == 401) {
                // Searched in the raw text because the answer has two WWW-Authenticate lines and
                // header() is compared with the Bearer one. The Basic line lets a browser ask for
                // the token.
                EXPECT_NE(a.find("WWW-Authenticate: Basic realm=\"velko-host\""), std::string::npos);
                EXPECT_EQ(a.find(kToken), std::string::npos);
            }
        }
    }
}

// The sink's history queries run on the shared workers only: two of them
// kept waiting in the history do not hold up the page or /metrics.
class GatedHistory : public velko_store::HistoryRows {
public:
    // Keeps a reference, so the gate must outlive this object.
    explicit GatedHistory(Gate& gate) : gate_(gate) {}
    std::vector<velko_store::HistoryRow> after(std::uint32_t, std::int64_t, std::size_t) override
    {
        return {};
    }
    std::vector<velko_store::HistoryRow> newest(std::uint32_t, std::size_t) override
    {
        // Only this query blocks; after() and count() return at once. The test therefore relies on
        // the history route calling newest(), both with and without minutes in the request.
        gate_.pass();
        return {};
    }
    std::size_t count(std::uint32_t, std::int64_t, std::int64_t) override { return 0; }

private:
    Gate& gate_;
};

TEST(HttpSinkWorkers, HistoryQueriesCannotHoldUpThePageAndMetrics)
{
    Gate gate;
    GatedHistory history(gate);
    HttpSettings settings;
    settings.port = 0;
    HttpSink sink(settings, &history);
    // Declared after the sink, so it is destroyed before it. If an assertion leaves the test
    // early, the gate opens first and the handlers can finish before the sink goes away.
    const struct OpenOnExit {
        Gate& gate;
        ~OpenOnExit() { gate.open(); }
    } openOnExit{gate};
    sink.open();
    velko_events::RoundEvent round;
    round.dataId = 1;
    round.number = 1;
    round.time = "2026-12-18T10:00:01+00:00";
    round.snapshot = R"({"A相电压":230.5})";
    // Gives device 1 a current round, so that the page, the metrics and the device list have
    // something to show while the history is blocked.
    sink.write(round);
    const int port = sink.port();
    std::vector<std::unique_ptr<Client>> trends;
    // Three readings' history: A相电压, A相电流 and 频率.
    for (const char* path : {"/api/history?id=1&key=A%E7%9B%B8%E7%94%B5%E5%8E%8B",
                             "/api/history?id=1&key=A%E7%9B%B8%E7%94%B5%E6%B5%81&minutes=60",
                             "/api/history?id=1&key=%E9%A2%91%E7%8E%87"}) {
        trends.push_back(std::make_unique<Client>(port));
        trends.back()->send(raw_http::request(path, port));
    }
    // Two queries in the history mean both shared workers are taken, so the requests that follow
    // can only be answered by a light worker.
    ASSERT_TRUE(gate.waitEntered(2));
    for (const char* path : {"/metrics", "/", "/api/devices"}) {
        Client c(port);
        c.send(raw_http::request(path, port));
        EXPECT_EQ(raw_http::status(c.answer(kAnswerWithin)), 200) << path;
    }
    EXPECT_EQ(gate.entered(), 2);  // the third waits for a shared worker
    gate.open();
    for (auto& t : trends) {
        // An empty history is still a 200, and so is a key such as 频率 that the round written above
        // does not hold.
        EXPECT_EQ(raw_http::status(t->answer(kAnswerWithin)), 200);
    }
    sink.close();
}

// --- TLS --------------------------------------------------------------------

class TlsFront : public Front {
protected:
    // Must stay before the CA, which is created with this directory while the members are
    // initialised in order.
    TempDir dir;
    test_ca::TestCa ca{dir, "site"};
};

// A client that trusts just the given CA and insists on a verified certificate, so a successful
// request also proves that the server's chain and address are accepted.
std::unique_ptr<httplib::SSLClient> tlsClient(int port, const std::string& caFile)
{
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
    c->set_ca_cert_path(caFile.c_str());
    c->enable_server_certificate_verification(true);
    // The library's own time-outs (5 s to read): its setters take a time_t,
    // which the armhf build, with a 64-bit time_t, cannot hand it.
    return c;
}

TEST_F(TlsFront, AnswersOverTlsWithTheTokenAndRefusesWhatIsNotTls)
{
    server.useTls(std::make_shared<TlsContext>(ca.certFile, ca.keyFile));
    server.requireToken(kToken);
    start(testLimits());
    auto client = tlsClient(port, ca.caFile);
    auto none = client->Get("/metrics");
    // The result is false when no HTTP answer came, such as after a failed handshake; it has to be
    // checked before the status is read. A 401 is a complete answer and therefore true.
    ASSERT_TRUE(none) << httplib::to_string(none.error());
    EXPECT_EQ(none->status, 401);
    auto wrong = client->Get("/metrics", {{"Authorization", "Bearer " + kToken + "0"}});
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    auto right = client->Get("/metrics", {{"Authorization", "Bearer " + kToken}});
    ASSERT_TRUE(right);
    EXPECT_EQ(right->status, 200);
    EXPECT_EQ(right->body, "metrics");
    auto again = client->Get("/", {{"Authorization", "Bearer " + kToken}});  // kept alive
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "page");
    auto post = client->Post("/", {{"Authorization", "Bearer " + kToken}}, "x", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405);

    // Plain HTTP on the TLS port gets no answer.
    Client plain(port);
    plain.send(raw_http::request("/metrics", port, "Authorization: Bearer " + kToken + "\r\n"));
    EXPECT_TRUE(plain.closedWithin(kAnswerWithin));
    // The TLS side may send an alert before it closes, so the bytes need not be empty; they just
    // must not be an HTTP answer.
    EXPECT_EQ(plain.before.find("HTTP/1.1"), std::string::npos) << plain.before;
}

TEST_F(TlsFront, AClientOfAnotherCaDoesNotTrustTheServer)
{
    const test_ca::TestCa other(dir, "other");
    server.useTls(std::make_shared<TlsContext>(ca.certFile, ca.keyFile));
    start(testLimits());
    auto client = tlsClient(port, other.caFile);
    auto res = client->Get("/metrics");
    EXPECT_FALSE(res);
    // Names the exact cause, so that a refused connection or a time-out cannot pass for a rejected
    // certificate.
    EXPECT_EQ(res.error(), httplib::Error::SSLServerVerification);
    // ask() speaks plain HTTP to the TLS port, so it gets no status, which reads as 0. The
    // trusting client afterwards shows that neither failure stopped the server.
    EXPECT_EQ(raw_http::status(ask("/metrics")), 0);  // and the server serves on
    auto trusting = tlsClient(port, ca.caFile);
    auto ok = trusting->Get("/metrics");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
}

// The context loads and checks both files when it is constructed, so no server is needed. The rows
// go from files that cannot be read, through files with the wrong content, to a valid key that
// belongs to another certificate.
TEST_F(TlsFront, CertificateAndKeyThatCannotBeUsedAreOneClearLine)
{
    const test_ca::TestCa other(dir, "other");
    const std::string garbage = dir.write("garbage.pem", "not a certificate\n");
    const struct {
        std::string cert;
        std::string key;
        std::string says;
    } cases[] = {
        {dir.file("none.pem"), ca.keyFile, "certificate file " + dir.file("none.pem") +
                                               ": cannot be opened"},
        {ca.certFile, dir.file("none.key"), "key file " + dir.file("none.key") + ": cannot be opened"},
        {dir.path(), ca.keyFile, "certificate file " + dir.path() + ": is a directory"},
        {garbage, ca.keyFile, "certificate file " + garbage + ": not a PEM certificate"},
        {ca.certFile, garbage, "key file " + garbage + ": not a PEM private key"},
        {ca.certFile, other.keyFile,
         "key file " + other.keyFile + " is not the key of certificate file " + ca.certFile},
        {ca.keyFile, ca.certFile, "not a PEM certificate"},
    };
    for (const auto& c : cases) {
        try {
            TlsContext tls(c.cert, c.key);
            // Reached only if the constructor accepted the pair; without it, such a row would pass
            // unnoticed.
            ADD_FAILURE() << "taken: " << c.cert << " " << c.key;
        } catch (const velko_common::UsageError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.says), std::string::npos) << what;
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
            // With a start position of 0, rfind can match only at the very beginning, so this is a
            // prefix test.
            EXPECT_EQ(what.rfind("http: ", 0), 0u) << what;
        }
    }
}

}  // namespace
