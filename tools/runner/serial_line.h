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
#include "tools/rtu/failure.h"
#include "tools/rtu/reply_framer.h"
#include "tools/runner/config.h"

typedef struct _modbus modbus_t;

namespace velko_runner {

class LineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Exchange {
    bool ok = false;
    std::vector<std::uint16_t> words;  // read: the registers; write: what the driver compares
    std::string error;                 // when !ok: time-out, CRC error, exception reply...
    velko_rtu::Failure failure = velko_rtu::Failure::None;  // when !ok: its kind
    bool lineLost = false;  // failure is LineLost: the port must be closed and opened again
    bool stopped = false;   // failure is Stopped: interrupt() ended the exchange
    int exceptionCode = 0;  // failure is Exception: the meter answered with this code
};

// A request in a few words, for log lines: "read 256+34", "write 37=1".
std::string describe(const SPModbus::Request& request);

// What a port text names: the device node itself, whatever link or alias
// leads to it. Two texts with the same identity are one line.
struct LineIdentity {
    bool known = false;  // false: the port could not be looked at (the text stands in)
    dev_t device = 0;    // a character device's own number, else the file system's
    ino_t inode = 0;     // 0 for a character device
    std::string text;

    bool operator==(const LineIdentity& o) const
    {
        return known == o.known &&
               (known ? device == o.device && inode == o.inode : text == o.text);
    }
};
LineIdentity identifyLine(const std::string& port);

// True when `port` is a pseudo-terminal, where bytes take no time at all.
bool isPseudoTerminal(const std::string& port);

class SerialLine {
public:
    explicit SerialLine(const LineSettings& settings);  // opens the port; throws LineError
    ~SerialLine();
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    void setSlave(int slave);
    void setTimeout(int ms);
    // Silence after a byte of a reply that ends it as cut short (default 500 ms).
    void setByteTimeout(int ms);
    // A reply complete sooner than the request and the answer could have
    // crossed the bus is a late one. Meaningless on a pseudo-terminal, where
    // it is off unless set; on for every other port.
    void setArrivalCheck(bool on) { arrivalCheck_ = on; }
    const LineSettings& settings() const { return settings_; }

    // Reads give the registers. A single write gives the echoed value (word
    // 0); a multiple write gives the reply's function code and the echoed
    // count, so a wrong echo reaches the device as it came. A read that
    // failed on the line is tried again up to settings().retries times.
    Exchange perform(const SPModbus::Request& request);

    // From any thread: ends a wait in perform at once, and every later
    // perform fails at once.
    void interrupt();
    // Takes back an interrupt: the line may be used again.
    void resume();

    // After a lost line: closes the port and opens it again; throws LineError.
    void reopen();
    void close();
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
