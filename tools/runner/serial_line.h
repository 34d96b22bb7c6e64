// One serial line as a Modbus-RTU master: performs the requests a device
// queued and returns the reply words the device expects. libmodbus opens and
// sets up the port and sends the requests (with RS-485 direction control);
// replies are read here, framed and checked as they come (velko_rtu's reply
// framer) and timed, so that a reply that came late, from another slave or
// twice is never taken for the answer to the request.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/smd_host.h"
#include "tools/lines/line.h"
#include "tools/lines/line_identity.h"
#include "tools/rtu/failure.h"
#include "tools/rtu/reply_framer.h"
#include "tools/runner/config.h"

typedef struct _modbus modbus_t;

namespace velko_runner {

using velko_lines::describe;
using velko_lines::Exchange;
using velko_lines::LineError;
using velko_lines::identifyLine;
using velko_lines::isPseudoTerminal;
using velko_lines::LineIdentity;

class SerialLine : public velko_lines::Line {
public:
    explicit SerialLine(const LineSettings& settings);  // opens the port; throws LineError
    ~SerialLine() override;
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    void setSlave(int slave) override;
    void setTimeout(int ms) override;
    // Silence after a byte of a reply that ends it as cut short (default 500 ms).
    void setByteTimeout(int ms);
    // A reply complete sooner than the request and the answer could have
    // crossed the bus is a late one. Meaningless on a pseudo-terminal, where
    // it is off unless set; on for every other port.
    void setArrivalCheck(bool on) { arrivalCheck_ = on; }
    const LineSettings& settings() const override { return settings_; }
    const LineIdentity& identity() const override { return identity_; }

    // Reads give the registers. A single write gives the echoed value (word
    // 0); a multiple write gives the reply's function code and the echoed
    // count, so a wrong echo reaches the device as it came. A read that
    // failed on the line is tried again up to settings().retries times.
    Exchange perform(const SPModbus::Request& request) override;

    // From any thread: ends a wait in perform at once, and every later
    // perform fails at once.
    void interrupt() override;
    // Takes back an interrupt: the line may be used again.
    void resume() override;

    // After a lost line: closes the port and opens it again; throws LineError.
    void reopen() override;
    void close() override;
    bool isOpen() const { return ctx_ != nullptr; }

private:
    using Clock = std::chrono::steady_clock;
    enum class Wait { Ready, Quiet, Stopped, Lost };

    void connect();
    Exchange once(const SPModbus::Request& request);
    Exchange exchange(const std::vector<std::uint8_t>& frame);
    // Reads until `reply` is the one expected (`check` says so) or cannot be.
    Exchange readReply(const velko_rtu::Expected& expected, Clock::time_point sent,
                       std::size_t requestBytes, std::vector<std::uint8_t>& reply,
                       velko_rtu::ReplyCheck& check);
    // A time-out or a frame in doubt leaves the line unclear: before the next
    // request it is read dry until it has been quiet for one time-out.
    Exchange settle();
    Wait waitReadable(int ms);
    Wait waitUntil(Clock::time_point until);  // the stop request alone
    // Whatever is waiting in the input now; false when the port failed.
    bool readAvailable(std::vector<std::uint8_t>& into);
    // After waitReadable said Ready: at least one byte, else the port failed.
    bool readReady(std::vector<std::uint8_t>& into);
    double charSeconds() const;
    Exchange doubt(velko_rtu::Failure kind, const std::string& why);
    Exchange lost(const std::string& why);

    LineSettings settings_;
    LineIdentity identity_;
    modbus_t* ctx_ = nullptr;
    int fd_ = -1;
    int stopFd_ = -1;  // eventfd: readable once interrupt() was called
    std::atomic<bool> stopped_{false};
    int slave_ = 1;
    int timeoutMs_ = 500;
    int byteTimeoutMs_ = 500;
    bool arrivalCheck_ = true;
    bool unsettled_ = false;
    Clock::time_point lastFrame_{};
    std::vector<std::uint8_t> frame_;  // the request being made
    std::vector<std::uint8_t> reply_;  // its reply as read so far
};

}  // namespace velko_runner
