// A line whose port could not be opened when it was set up (an adapter not
// plugged in, a gateway not reachable): it fails every exchange as a lost
// line until its worker reopens it, which opens the real line then. Its
// devices are polled as soon as it is there, without a restart.
#pragma once

#include <memory>
#include <mutex>

#include "tools/lines/line.h"

namespace velko_lines {

class PendingLine : public Line {
public:
    explicit PendingLine(const LineSettings& settings);

    const LineSettings& settings() const override { return settings_; }
    // As when it was set up: the port text, where the node was not there.
    const LineIdentity& identity() const override { return identity_; }
    void setSlave(int slave) override;
    void setTimeout(int ms) override;
    void setReadFunction(std::uint8_t function) override;
    Exchange perform(const SPModbus::Request& request) override;
    void interrupt() override;
    void resume() override;
    // Opens the line the settings name (openLine), or reopens it once open;
    // throws LineError.
    void reopen() override;
    void close() override;

private:
    const LineSettings settings_;
    const LineIdentity identity_;
    int slave_ = 1;
    int timeoutMs_ = 500;
    std::uint8_t readFunction_ = velko_rtu::kFcReadHolding;
    // Set by the worker's thread alone, read by others under the mutex.
    std::mutex mutex_;
    std::unique_ptr<Line> line_;
    bool interrupted_ = false;
};

}  // namespace velko_lines
