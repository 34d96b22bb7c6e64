// Where velko-host's own output goes. The main stream (the original standard
// output) carries one entry per round: a short table of the main readings,
// or with --json the device's snapshot text exactly as handed out, and
// nothing else. Events (alarm changes, reports, write outcomes) follow the
// table on the main stream, or go to the diagnostic stream with --json.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace velko_runner {

class Output {
public:
    virtual ~Output() = default;
    // One completed round: the snapshot text (code 801), its round number
    // and how long the round took on the line.
    virtual void round(std::uint32_t dataId, unsigned long number, const std::string& snapshot,
                       double roundMs) = 0;
    virtual void event(const std::string& line) = 0;
    virtual void warning(const std::string& line) = 0;
    // True once the main stream could not be written (a closed pipe).
    virtual bool broken() const { return false; }
};

// The readings table of one round, built from the snapshot's keys.
std::string formatRound(std::uint32_t dataId, unsigned long number, const Json::Value& snapshot,
                        double roundMs);

class StreamOutput : public Output {
public:
    StreamOutput(std::FILE* main, std::FILE* diagnostics, bool json);
    void round(std::uint32_t dataId, unsigned long number, const std::string& snapshot,
               double roundMs) override;
    void event(const std::string& line) override;
    void warning(const std::string& line) override;
    bool broken() const override;

private:
    void put(std::FILE* f, const std::string& text);

    std::FILE* main_;
    std::FILE* diag_;
    bool json_;
    mutable std::mutex mutex_;
    bool broken_ = false;
};

}  // namespace velko_runner
