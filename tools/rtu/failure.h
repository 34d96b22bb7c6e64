// How a Modbus-RTU request failed, decided where the failure is found (the
// framer, the line) and carried as it is to the outputs, which show it by
// its kind's text.
#pragma once

namespace velko_rtu {

enum class Failure {
    None,
    Timeout,    // no byte of a reply within the response time-out
    Crc,        // a reply of the right shape whose CRC is wrong
    Exception,  // the meter answered with an exception reply (the code goes with it)
    Reply,      // a malformed, foreign, late, cut-short or doubled reply, or a wrong echo
    LineLost,   // the port failed: it must be closed and opened again
    Line,       // trouble on a line that is still open (it does not fall quiet, a send failed)
    Request,    // a request no frame can carry (too many registers, no value); nothing was sent
    Stopped,    // the exchange was interrupted on purpose
};

// "timeout", "crc", "exception", "reply" or "line": the kind an output shows
// for a failed request. A request that could not be framed counts with the
// line's failures; "" for None and Stopped, which no output shows.
constexpr const char* kindText(Failure failure)
{
    switch (failure) {
    case Failure::Timeout:
        return "timeout";
    case Failure::Crc:
        return "crc";
    case Failure::Exception:
        return "exception";
    case Failure::Reply:
        return "reply";
    case Failure::LineLost:
    case Failure::Line:
    case Failure::Request:
        return "line";
    case Failure::None:
    case Failure::Stopped:
        break;
    }
    return "";
}

}  // namespace velko_rtu
