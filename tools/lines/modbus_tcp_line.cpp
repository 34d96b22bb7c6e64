/*
 * Carries one Modbus request at a time over a TCP connection and finds its reply by transaction
 * id. perform() runs once() under the retry helper; once() builds the request, sees to the
 * connection, waits out the pause and sends, and readReply() then gathers bytes in input_ until a
 * whole frame with the right id is there. Bytes left in input_ stay for the next exchange, so it
 * is emptied when the connection is reopened or closed: half a frame of the old stream would spoil
 * the framing of the new one.
 */
#include "tools/lines/modbus_tcp_line.h"

#include <modbus/modbus.h>

#include <cerrno>
#include <cstring>

#include "tools/rtu/mbap.h"
#include "tools/rtu/reply_framer.h"

namespace velko_lines {

using velko_rtu::Failure;

ModbusTcpLine::ModbusTcpLine(const LineSettings& settings)
    : settings_(settings),
      identity_(identifyLine(settings.port)),
      connection_(settings.port, parseLineAddress(settings.port), settings.connectTimeoutMs)
{
    connection_.connect();
}

void ModbusTcpLine::reopen()
{
    connection_.connect();
    input_.clear();
}

void ModbusTcpLine::close()
{
    connection_.close();
    input_.clear();
}

Exchange ModbusTcpLine::perform(const SPModbus::Request& r)
{
    // Each try that gets as far as sending takes a new transaction id, so a late reply to the
    // first try is discarded during the second, not taken as its answer.
    return withRetries(r, settings_.retries, [this, &r] { return once(r); });
}

Exchange ModbusTcpLine::once(const SPModbus::Request& r)
{
    // Asked before the connection's state: a line both stopped and closed reports Stopped.
    if (connection_.stopped()) {
        return failedExchange(Failure::Stopped, "stopped");
    }
    if (!connection_.isOpen()) {
        return failedExchange(Failure::LineLost, "the connection is closed");
    }
    std::string why;
    if (!velko_rtu::frameRequest(r, static_cast<std::uint8_t>(slave_), pdu_, why, readFunction_)) {
        return failedExchange(Failure::Request, why);
    }
    try {
        if (connection_.freshen()) {
            input_.clear();
        }
    } catch (const LineError& e) {
        return failedExchange(Failure::LineLost, e.what());
    }
    // Counted from the end of the last exchange that was sent, failed or not: with a pause of 20
    // ms and that end 5 ms ago, 15 ms are waited.
    if (settings_.pauseMs > 0 &&
        connection_.waitUntil(lastReply_ + std::chrono::milliseconds(settings_.pauseMs)) ==
            Wait::Stopped) {
        return failedExchange(Failure::Stopped, "stopped");
    }
    // The first id is 1, and after 65535 comes 0.
    transaction_ = static_cast<std::uint16_t>(transaction_ + 1);
    velko_rtu::mbapFrame(frame_, transaction_, pdu_.data(), pdu_.size());
    // Taken before the send, so the time the send takes counts against the time-out.
    const auto sent = Clock::now();
    if (const int err = connection_.send(frame_.data(), frame_.size()); err != 0) {
        return failedExchange(Failure::LineLost, std::strerror(err));
    }
    Exchange e = readReply(transaction_, sent);
    lastReply_ = Clock::now();
    return e;
}

Exchange ModbusTcpLine::readReply(std::uint16_t transaction, Clock::time_point sent)
{
    const velko_rtu::Expected expected = velko_rtu::expectReply(pdu_.data(), pdu_.size());
    // One deadline for the whole reply: neither part of a frame nor a foreign one extends it.
    const auto deadline = sent + std::chrono::milliseconds(timeoutMs_);
    unsigned long foreign = 0;  // replies of other transactions, while this one waits
    while (true) {
        // Every whole frame in: the one of this transaction is the answer.
        while (true) {
            const std::size_t length = velko_rtu::mbapFrameLength(input_.data(), input_.size());
            if (length == velko_rtu::kNotAFrame) {
                // The stream is no longer framed: nothing on it can be trusted.
                return failedExchange(Failure::LineLost, "the gateway sent what is not Modbus TCP");
            }
            // The length covers the MBAP head too. A reply with two registers is 7 + 2 + 4 = 13
            // bytes, so with 9 of them in, the loop goes on to wait.
            if (length == velko_rtu::kNeedMore || input_.size() < length) {
                break;
            }
            const velko_rtu::MbapHead head = velko_rtu::mbapHead(input_.data());
            if (head.transaction != transaction) {
                input_.erase(input_.begin(), input_.begin() + static_cast<long>(length));
                ++foreign;
                ++discarded_;
                continue;
            }
            // From the unit id on, the layout is that of a serial frame without its CRC, which is
            // what lets the shared reply check read it.
            const std::uint8_t* body = input_.data() + velko_rtu::kMbapUnitOffset;
            const std::size_t size = length - velko_rtu::kMbapUnitOffset;
            velko_rtu::ReplyCheck check =
                velko_rtu::checkReply(expected, body, size, velko_rtu::Integrity::Transport);
            Exchange e;
            if (check.verdict == velko_rtu::Verdict::Bad) {
                e = failedExchange(check.failure(), velko_rtu::describe(expected, check));
            } else if (check.verdict == velko_rtu::Verdict::NeedMore) {
                // The frame is whole by its MBAP length, so waiting for more would only take bytes
                // of the next frame.
                e = failedExchange(Failure::Reply, "reply of " + std::to_string(size) +
                                                " bytes, shorter than its own head says");
            } else {
                std::string why;
                int code = 0;
                switch (velko_rtu::replyWords(expected, body, check, e.words, code, why)) {
                case Failure::None:
                    e.ok = true;
                    break;
                case Failure::Exception:
                    // libmodbus numbers its exception errors from MODBUS_ENOBASE, so code 2 gives
                    // the text for an illegal data address. The code is set afterwards because the
                    // assignment replaces all of e.
                    e = failedExchange(Failure::Exception, std::string("exception reply: ") +
                                                        modbus_strerror(MODBUS_ENOBASE + code));
                    e.exceptionCode = code;
                    break;
                default:
                    e = failedExchange(Failure::Reply, why);
                    break;
                }
            }
            // Erased only now, since body points into input_. A refused reply is taken out as
            // well, which leaves the next exchange at the start of a frame.
            input_.erase(input_.begin(), input_.begin() + static_cast<long>(length));
            return e;
        }
        switch (connection_.waitReadable(deadline)) {
        case Wait::Stopped:
            return failedExchange(Failure::Stopped, "stopped");
        case Wait::Lost:
            return failedExchange(Failure::LineLost, std::strerror(EIO));
        case Wait::Quiet:
            // Its reply may still come: it is discarded then, by its id.
            return failedExchange(Failure::Timeout,
                           std::string(std::strerror(ETIMEDOUT)) +
                               (foreign > 0 ? " (" + std::to_string(foreign) +
                                                  " replies to other transactions discarded)"
                                            : ""));
        case Wait::Ready:
            if (!connection_.readReady(input_)) {
                return failedExchange(Failure::LineLost, errno == ECONNRESET
                                                      ? "the gateway closed the connection"
                                                      : std::strerror(errno));
            }
            // Leaves only the switch; the outer loop then looks for whole frames again.
            break;
        }
    }
}

}  // namespace velko_lines
