#include "tools/lines/rtu_master.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "tools/rtu/bus_time.h"

namespace velko_lines {

using velko_rtu::Failure;

namespace {

constexpr int kMaxSettleTimeouts = 10;  // a line that never falls quiet is given up on after this

Exchange stoppedExchange()
{
    return failedExchange(Failure::Stopped, "stopped");
}

Exchange lost(const std::string& why)
{
    return failedExchange(Failure::LineLost, why);
}

}  // namespace

RtuMaster::RtuMaster(Transport& transport, const LineSettings& settings)
    : transport_(transport), settings_(settings)
{
}

double RtuMaster::charSeconds() const
{
    return velko_rtu::charsSeconds(
        1.0, settings_.baud,
        velko_rtu::bitsPerChar(settings_.dataBits, settings_.parity, settings_.stopBits));
}

RtuMaster::Clock::duration RtuMaster::frameGap() const
{
    // Rounded up: never a silence shorter than the one that ends a frame.
    return std::chrono::ceil<Clock::duration>(
        std::chrono::duration<double>(velko_rtu::kFrameGapChars * charSeconds()));
}

Exchange RtuMaster::doubt(Failure kind, const std::string& why)
{
    // What else is on its way must be read dry before the next request.
    unsettled_ = true;
    return failedExchange(kind, why);
}

Exchange RtuMaster::settle()
{
    const auto deadline =
        transport_.now() + std::chrono::milliseconds(kMaxSettleTimeouts * std::max(timeoutMs_, 1));
    std::vector<std::uint8_t> junk;
    while (transport_.now() < deadline) {
        switch (transport_.waitReadable(transport_.now() + std::chrono::milliseconds(timeoutMs_))) {
        case Wait::Quiet: {
            unsettled_ = false;
            // What was read dry is exactly a reply owed: it came, and is gone.
            for (auto o = owed_.begin(); o != owed_.end(); ++o) {
                const velko_rtu::ReplyCheck c = velko_rtu::checkReply(*o, junk.data(), junk.size());
                if (c.verdict == velko_rtu::Verdict::Complete && c.length == junk.size()) {
                    owed_.erase(o);
                    break;
                }
            }
            Exchange e;
            e.ok = true;
            return e;
        }
        case Wait::Stopped:
            return stoppedExchange();
        case Wait::Lost:
            return lost(std::strerror(EIO));
        case Wait::Ready:
            // Kept whole, up to what one reply can be, to tell whether it was one owed.
            if (junk.size() > MODBUS_RTU_MAX_ADU_LENGTH) {
                junk.clear();
                junk.push_back(0);  // no reply begins so: matches none owed
            }
            if (!transport_.readReady(junk)) {
                return lost(std::strerror(errno));
            }
            break;
        }
    }
    return failedExchange(Failure::Line, "the line does not fall quiet");
}

Exchange RtuMaster::unexpected()
{
    // Bytes that came after the last reply are nobody's answer to this
    // request, and cast doubt on what came before them.
    std::vector<std::uint8_t> stale;
    if (!transport_.readAvailable(stale)) {
        return lost(std::strerror(errno));
    }
    if (!stale.empty()) {
        return doubt(Failure::Reply,
                     std::to_string(stale.size()) + " unexpected bytes on the line");
    }
    Exchange e;
    e.ok = true;
    return e;
}

namespace {

bool sameForm(const velko_rtu::Expected& a, const velko_rtu::Expected& b)
{
    return a.slave == b.slave && a.function == b.function && a.bytes == b.bytes;
}

}  // namespace

void RtuMaster::owe(const velko_rtu::Expected& expected)
{
    for (const auto& o : owed_) {
        if (sameForm(o, expected)) {
            return;
        }
    }
    owed_.push_back(expected);
}

void RtuMaster::paid(std::uint8_t slave)
{
    owed_.erase(std::remove_if(owed_.begin(), owed_.end(),
                               [slave](const velko_rtu::Expected& o) { return o.slave == slave; }),
                owed_.end());
}

Exchange RtuMaster::fence(const SPModbus::Request& r)
{
    Exchange none;
    none.ok = true;
    if (owed_.empty() || r.kind != SPModbus::RequestKind::ReadRegisters) {
        return none;
    }
    // What is on its way now is read dry first: an owed reply among it is paid.
    if (unsettled_ && transport_.isOpen() && !transport_.stopped()) {
        if (Exchange quiet = settle(); !quiet.ok) {
            return quiet;
        }
    }
    std::string why;
    if (!velko_rtu::frameRequest(r, static_cast<std::uint8_t>(slave_), frame_, why, readFunction_)) {
        return none;  // the read itself fails as it is
    }
    const velko_rtu::Expected expected = velko_rtu::expectReply(frame_.data(), frame_.size());
    const bool owed = std::any_of(owed_.begin(), owed_.end(), [&](const velko_rtu::Expected& o) {
        return sameForm(o, expected);
    });
    if (!owed) {
        return none;
    }
    SPModbus::Request f = r;
    f.count = r.count > 1 ? r.count - 1 : r.count + 1;
    Exchange e = once(f);
    // An exception reply is an answer too: the meter has heard the fence.
    if (e.ok || e.failure == Failure::Exception) {
        return none;
    }
    e.error = "not sent: the fence before it, " + describe(f) + " (an answer owed may still come): " +
              e.error;
    return e;
}

Exchange RtuMaster::perform(const SPModbus::Request& r)
{
    // Retries are of the same request: a late reply to one try answers the next as well.
    if (Exchange f = fence(r); !f.ok) {
        return f;
    }
    return withRetries(r, settings_.retries, [this, &r] { return once(r); });
}

Exchange RtuMaster::once(const SPModbus::Request& r)
{
    std::string why;
    if (!velko_rtu::frameRequest(r, static_cast<std::uint8_t>(slave_), frame_, why, readFunction_)) {
        return failedExchange(Failure::Request, why);
    }
    return exchange(frame_);
}

bool RtuMaster::stillQuiet() const
{
    // The line was seen quiet for the silence after the last reply less than
    // a character ago: nothing can have come whole since. A byte that did
    // come is found in front of the reply (a reply that cannot be), and a
    // frame that was there is complete sooner than the bus allows: refused
    // either way, so the read before the request would only cost a call.
    // Without the arrival check neither holds, and the read is made.
    return arrivalCheck_ && seenQuiet_ && !unsettled_ &&
           transport_.now() - quietAt_ <
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(charSeconds()));
}

Exchange RtuMaster::exchange(const std::vector<std::uint8_t>& frame)
{
    if (transport_.stopped()) {
        return stoppedExchange();
    }
    if (!transport_.isOpen()) {
        return lost("the line is closed");
    }
    if (unsettled_) {
        Exchange quiet = settle();
        if (!quiet.ok) {
            return quiet;
        }
    } else if (stillQuiet()) {
        // The next read of a round, right after the last reply's silence.
    } else if (Exchange stale = unexpected(); !stale.ok) {
        return stale;
    }
    if (settings_.pauseMs > 0) {
        if (transport_.waitUntil(lastFrame_ + std::chrono::milliseconds(settings_.pauseMs)) ==
            Wait::Stopped) {
            return stoppedExchange();
        }
        // What came during the pause came before the request, too.
        if (Exchange stale = unexpected(); !stale.ok) {
            return stale;
        }
    }
    const auto sent = transport_.now();
    if (const int why = transport_.send(frame.data(), frame.size()); why != 0) {
        if (why == EIO || why == ENXIO || why == ENODEV || why == EBADF || why == EPIPE) {
            return lost(std::strerror(why));
        }
        return doubt(Failure::Line, modbus_strerror(why));
    }
    const velko_rtu::Expected expected = velko_rtu::expectReply(frame.data(), frame.size());
    std::vector<std::uint8_t>& reply = reply_;
    reply.clear();
    velko_rtu::ReplyCheck check;
    Exchange e = readReply(expected, sent, frame.size() + velko_rtu::kCrcBytes, reply, check);
    lastFrame_ = transport_.now();
    if (!e.ok) {
        if (!e.lineLost) {
            owe(expected);
        }
        return e;
    }
    paid(expected.slave);
    std::string why;
    int exceptionCode = 0;
    switch (velko_rtu::replyWords(expected, reply.data(), check, e.words, exceptionCode, why)) {
    case Failure::None:
        return e;
    case Failure::Exception:
        e = failedExchange(Failure::Exception, std::string("exception reply: ") +
                                            modbus_strerror(MODBUS_ENOBASE + exceptionCode));
        e.exceptionCode = exceptionCode;
        return e;
    default:
        return failedExchange(Failure::Reply, why);
    }
}

Exchange RtuMaster::readReply(const velko_rtu::Expected& expected, Clock::time_point sent,
                              std::size_t requestBytes, std::vector<std::uint8_t>& reply,
                              velko_rtu::ReplyCheck& check)
{
    const auto stopped = [this] {
        // The answer may still come: the line is read dry before it is used again.
        unsettled_ = true;
        return stoppedExchange();
    };
    // The first byte within the response time-out, every further one within
    // the byte time-out of the one before.
    Clock::time_point until = sent + std::chrono::milliseconds(timeoutMs_);
    check = velko_rtu::ReplyCheck{};
    while (check.verdict != velko_rtu::Verdict::Complete) {
        switch (transport_.waitReadable(until)) {
        case Wait::Stopped:
            return stopped();
        case Wait::Lost:
            return lost(std::strerror(EIO));
        case Wait::Quiet:
            if (reply.empty()) {
                return doubt(Failure::Timeout, std::strerror(ETIMEDOUT));
            }
            return doubt(Failure::Reply,
                         "reply cut short after " + std::to_string(reply.size()) + " bytes");
        case Wait::Ready:
            if (!transport_.readReady(reply)) {
                return lost(std::strerror(errno));
            }
            break;
        }
        until = transport_.now() + std::chrono::milliseconds(byteTimeoutMs_);
        check = velko_rtu::checkReply(expected, reply.data(), reply.size());
        if (check.verdict == velko_rtu::Verdict::Bad) {
            return doubt(check.failure(), velko_rtu::describe(expected, check));
        }
    }
    const auto complete = transport_.now();
    const std::size_t need = check.length;
    // Nothing may follow within the silence that ends a frame. On a line
    // whose bytes take no time there is no silence to keep: what follows
    // the reply at once is what the next request finds on the line before
    // it goes out (unexpected()), and asking here as well would ask the same
    // question of the same moment.
    if (arrivalCheck_ || frameGap_) {
        switch (transport_.waitReadable(complete + frameGap())) {
        case Wait::Stopped:
            return stopped();
        case Wait::Lost:
            return lost(std::strerror(EIO));
        case Wait::Ready:
            return doubt(Failure::Reply, "more bytes after the reply");
        case Wait::Quiet:
            break;
        }
    }
    if (arrivalCheck_) {
        const auto bus =
            std::chrono::duration<double>(static_cast<double>(requestBytes + need) * charSeconds());
        if (complete - sent < bus) {
            return doubt(Failure::Reply,
                         "a reply complete before the request and its answer could cross the "
                         "line: a late reply");
        }
        quietAt_ = transport_.now();
        seenQuiet_ = true;
    }
    Exchange e;
    e.ok = true;
    return e;
}

}  // namespace velko_lines
