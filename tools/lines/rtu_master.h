// The Modbus-RTU master's side of one exchange at a time, over a transport:
// the request framed and sent, the reply framed and checked as its bytes
// come (velko_rtu's reply framer) and timed by the transport's clock, so
// that a reply that came late, from another slave or twice is never taken
// for the answer to the request. After a time-out or a frame in doubt the
// line is read dry until it falls quiet before the next request.
//
// A reply that comes later still, after the next request went out, carries
// nothing that says which request it answers: when it has the form of that
// request's reply (slave, function, length) neither its bytes nor, once the
// request has crossed the line, its timing can tell. So a read whose reply
// has the form of one still owed is preceded by a fence: a read of one
// register fewer (one more, of a single register), whose reply has another
// form. A meter answers its requests in order; once the fence is answered,
// nothing owed from before it can come, and the read goes out.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "host/smd_host.h"
#include "tools/lines/line.h"
#include "tools/lines/line_settings.h"
#include "tools/lines/transport.h"
#include "tools/rtu/failure.h"
#include "tools/rtu/reply_framer.h"

namespace velko_lines {

class RtuMaster {
public:
    // The character framing, the retries and the pause are the settings';
    // `transport` outlives the master.
    RtuMaster(Transport& transport, const LineSettings& settings);

    void setSlave(int slave) { slave_ = slave; }
    int slave() const { return slave_; }
    void setTimeout(int ms) { timeoutMs_ = ms; }
    void setReadFunction(std::uint8_t function) { readFunction_ = function; }
    // Silence after a byte of a reply that ends it as cut short (default 500 ms).
    void setByteTimeout(int ms) { byteTimeoutMs_ = ms; }
    // A reply complete sooner than the request and the answer could have
    // crossed the bus is a late one; with the check, nothing may follow a
    // reply within the silence that ends a frame, either.
    void setArrivalCheck(bool on) { arrivalCheck_ = on; }
    // Keeps the silence that ends a frame after every reply, and fails a
    // reply that anything follows within it, without the arrival check: a
    // gateway's line, whose timing reaches us only through the network.
    void setFrameGap(bool on) { frameGap_ = on; }

    // See Line::perform.
    Exchange perform(const SPModbus::Request& request);
    // A port opened anew: nothing on it is in doubt.
    void reset()
    {
        unsettled_ = false;
        owed_.clear();
        seenQuiet_ = false;
    }

private:
    using Clock = Transport::Clock;
    using Wait = Transport::Wait;

    Exchange once(const SPModbus::Request& request);
    Exchange exchange(const std::vector<std::uint8_t>& frame);
    // Reads until `reply` is the one expected (`check` says so) or cannot be.
    Exchange readReply(const velko_rtu::Expected& expected, Clock::time_point sent,
                       std::size_t requestBytes, std::vector<std::uint8_t>& reply,
                       velko_rtu::ReplyCheck& check);
    // Fails (in doubt) when bytes are waiting on the line before a request.
    Exchange unexpected();
    // True when a read of the line before the next request can find nothing
    // that the exchange would not refuse anyway: see exchange().
    bool stillQuiet() const;
    // Reads the line dry until it has been quiet for one time-out.
    Exchange settle();
    double charSeconds() const;
    // The silence that ends a frame at the line's character framing.
    Clock::duration frameGap() const;
    Exchange doubt(velko_rtu::Failure kind, const std::string& why);
    // The fence before `request` when its reply has the form of one owed:
    // ok when none is needed or the fence was answered, else its failure.
    Exchange fence(const SPModbus::Request& request);
    // A request sent whose reply did not come whole: it may still come.
    void owe(const velko_rtu::Expected& expected);
    // A whole reply of `slave` came: whatever it owed came before it.
    void paid(std::uint8_t slave);

    Transport& transport_;
    const LineSettings settings_;
    int slave_ = 1;
    int timeoutMs_ = 500;
    std::uint8_t readFunction_ = velko_rtu::kFcReadHolding;
    int byteTimeoutMs_ = 500;
    bool arrivalCheck_ = true;
    bool frameGap_ = false;
    bool unsettled_ = false;
    // The replies still owed, one per form: a request that timed out, was
    // given up or got a reply cut short.
    std::vector<velko_rtu::Expected> owed_;
    Clock::time_point lastFrame_{};
    // When the line was last seen quiet after a reply taken (its silence
    // kept), if it was.
    bool seenQuiet_ = false;
    Clock::time_point quietAt_{};
    // Kept between exchanges: no allocation per transaction once grown.
    std::vector<std::uint8_t> frame_;  // the request being made
    std::vector<std::uint8_t> reply_;  // its reply as read so far
};

}  // namespace velko_lines
