// A mosquitto broker of the test's own on a free loopback port, and a
// subscriber that collects what arrives.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace out_test {

inline std::string mosquittoPath()
{
    if (const char* p = std::getenv("VELKO_MOSQUITTO")) {
        return p;
    }
    for (const char* p : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto"}) {
        if (std::filesystem::exists(p)) {
            return p;
        }
    }
    return "";
}

inline std::string userName()
{
    const passwd* pw = getpwuid(geteuid());
    return pw != nullptr ? pw->pw_name : "root";
}

inline int freePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        throw std::runtime_error("no free port");
    }
    close(fd);
    return ntohs(a.sin_port);
}

inline bool accepts(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// The broker keeps its sessions on disk, so a subscriber with a lasting
// session gets what was published while it was reconnecting after a
// broker restart.
class Broker {
public:
    // Without persistence, a restart forgets every retained message.
    explicit Broker(const std::string& extraConfig = "", bool persistent = true)
        : extra_(extraConfig), persistent_(persistent)
    {
        for (int attempt = 0; attempt < 5 && !child_; ++attempt) {
            port_ = freePort();
            start();
        }
        if (!child_) {
            throw std::runtime_error("mosquitto did not start: " + lastErr_);
        }
    }
    ~Broker() { stop(); }

    int port() const { return port_; }
    const TempDir& dir() const { return dir_; }

    // Ends the broker cleanly: it saves its sessions.
    void stop()
    {
        if (child_) {
            child_->signal(SIGTERM);
            child_->finish(std::chrono::seconds(10));
            child_.reset();
        }
    }
    void restart()
    {
        start();
        if (!child_) {
            throw std::runtime_error("mosquitto did not restart: " + lastErr_);
        }
    }

private:
    void start()
    {
        const std::string conf =
            dir_.write("mosquitto.conf", "listener " + std::to_string(port_) +
                                             " 127.0.0.1\n"
                                             // started as root, it would switch to the
                                             // user "mosquitto", who cannot write here
                                             "user " +
                                             userName() + "\n" +
                                             (persistent_ ? "persistence true\n"
                                                            "persistence_location " +
                                                                dir_.path() +
                                                                "/\n"
                                                                "autosave_interval 0\n"
                                                          : std::string("persistence false\n")) +
                                             (extra_.empty() ? "allow_anonymous true\n" : extra_));
        auto c =
            std::make_unique<ChildProcess>(std::vector<std::string>{mosquittoPath(), "-c", conf});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (accepts(port_)) {
                child_ = std::move(c);
                return;
            }
            if (c->pump([] { return false; }, std::chrono::milliseconds(50)) == false &&
                c->finish(std::chrono::milliseconds(1)) >= 0) {
                lastErr_ = c->err;
                return;  // it ended: the port was taken after all
            }
        }
        lastErr_ = "no listener after 10 s";
    }

    TempDir dir_;
    std::string extra_;
    bool persistent_ = true;
    int port_ = 0;
    std::unique_ptr<ChildProcess> child_;
    std::string lastErr_;
};

struct Message {
    std::string topic;
    std::string payload;
    bool retained = false;
};

// Subscribes to velko/# at QoS 1 with a lasting session and reconnects by
// itself.
class Subscriber {
public:
    Subscriber(int port, const std::string& id, const std::string& pattern = "velko/#")
        : pattern_(pattern)
    {
        mosquitto_lib_init();
        mosq_ = mosquitto_new(id.c_str(), false, this);
        mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* self, int rc) {
            if (rc == 0) {
                auto* s = static_cast<Subscriber*>(self);
                mosquitto_subscribe(m, nullptr, s->pattern_.c_str(), 1);
            }
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
            auto* s = static_cast<Subscriber*>(self);
            std::lock_guard<std::mutex> lock(s->mutex_);
            ++s->subscriptions_;
            s->cv_.notify_all();
        });
        mosquitto_message_callback_set(
            mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
                auto* s = static_cast<Subscriber*>(self);
                std::lock_guard<std::mutex> lock(s->mutex_);
                s->messages_.push_back({m->topic,
                                        std::string(static_cast<const char*>(m->payload),
                                                    static_cast<std::size_t>(m->payloadlen)),
                                        m->retain});
                s->cv_.notify_all();
            });
        mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* self, int mid) {
            auto* s = static_cast<Subscriber*>(self);
            std::lock_guard<std::mutex> lock(s->mutex_);
            s->published_.push_back(mid);
            s->cv_.notify_all();
        });
        mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
        if (mosquitto_connect(mosq_, "127.0.0.1", port, 10) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
            throw std::runtime_error("subscriber cannot connect");
        }
        waitSubscribed(1);
    }
    ~Subscriber()
    {
        // The disconnect ends the loop thread by itself; cancelling it could
        // leave one of libmosquitto's mutexes locked for mosquitto_destroy.
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }

    void waitSubscribed(int n)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return subscriptions_ >= n; })) {
            throw std::runtime_error("no SUBACK");
        }
    }

    // The broker handles one client's packets in order: once it acknowledges a
    // message of ours, it has taken our acknowledgements of every message it
    // delivered before, and will not deliver those again after a restart.
    void barrier()
    {
        int mid = 0;
        if (mosquitto_publish(mosq_, &mid, "barrier", 0, nullptr, 1, false) != MOSQ_ERR_SUCCESS) {
            throw std::runtime_error("subscriber cannot publish");
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] {
                return std::find(published_.begin(), published_.end(), mid) != published_.end();
            })) {
            throw std::runtime_error("no PUBACK");
        }
    }

    // Waits until `done` holds over the messages so far.
    bool waitFor(const std::function<bool(const std::vector<Message>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return done(messages_); });
    }
    std::vector<Message> messages() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    // The messages from the `from`th on: a test that reads them as they come
    // copies each once, and holds up the subscriber's thread only that long.
    std::vector<Message> messagesFrom(std::size_t from) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return from < messages_.size()
                   ? std::vector<Message>(messages_.begin() + static_cast<std::ptrdiff_t>(from),
                                          messages_.end())
                   : std::vector<Message>{};
    }

private:
    std::string pattern_;
    mosquitto* mosq_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Message> messages_;
    int subscriptions_ = 0;
    std::vector<int> published_;  // message ids the broker acknowledged
};

// A test with a broker of its own and a directory for its files. A machine
// without mosquitto fails the test: scripts/install-deps installs it.
class BrokerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (mosquittoPath().empty()) {
            FAIL() << "mosquitto is not installed (scripts/install-deps installs it)";
        }
        broker = std::make_unique<Broker>();
    }

    TempDir dir;
    std::unique_ptr<Broker> broker;
};

inline std::vector<Message> onTopic(const std::vector<Message>& all, const std::string& topic)
{
    std::vector<Message> out;
    for (const auto& m : all) {
        if (m.topic == topic) {
            out.push_back(m);
        }
    }
    return out;
}

// What a subscriber to `pattern` is told when it joins, by topic, once the
// broker holds `expected` retained messages there: asked again while the
// broker is still taking what was published (a subscriber joining meanwhile
// gets some as they come, not retained); what is there after 10 s is the
// answer.
inline std::map<std::string, std::string> retainedUnder(int port, const std::string& id,
                                                        const std::string& pattern,
                                                        std::size_t expected)
{
    std::map<std::string, std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int attempt = 0; std::chrono::steady_clock::now() < deadline; ++attempt) {
        Subscriber late(port, id + "-" + std::to_string(attempt), pattern);
        late.waitFor([&](const std::vector<Message>& m) { return m.size() >= expected; },
                     std::chrono::seconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // nothing more may come
        out.clear();
        bool allRetained = true;
        for (const auto& m : late.messages()) {
            allRetained = allRetained && m.retained;
            out[m.topic] = m.payload;
        }
        if (allRetained && out.size() == expected) {
            break;
        }
    }
    return out;
}

}  // namespace out_test
