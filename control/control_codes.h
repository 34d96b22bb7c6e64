// Every control code of the meter device, for the driver and for the programs
// that drive it, with what the write-outcome read-back hands out; and the
// checks on the codes' input buffers, as plain functions: nothing here
// touches a device or the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace control {

// The codes DeviceIoControl acts on itself. A write stores its code as the
// poll step, so that the next reply is taken as its acknowledgement.
constexpr int kWriteRegisterCode = 206;    // write one register, acknowledged at poll step 206
constexpr int kWriteRegistersCode = 210;   // write consecutive registers, acknowledged at step 210
constexpr int kJsonCommandCode = 310;      // JSON command, checked then passed to the host
constexpr int kModeJsonCommandCode = 320;  // JSON command, checked outside rule-file mode
constexpr int kSnapshotTextCode = 801;     // the snapshot as compact JSON text
constexpr int kSnapshotAddressCode = 803;  // the address of the live snapshot object

// Every other code puts the write outcome in front of the host's own
// handling; this is the one velko-host passes to read the outcome back.
constexpr int kWriteOutcomeCode = 900;
constexpr int kWriteOutcomeSize = 4;  // the write outcome handed out, a 32-bit int

// The write outcome: none yet (or pending), acknowledged, failed.
constexpr int kWriteNone = -1;
constexpr int kWriteAcknowledged = 1;
constexpr int kWriteFailed = 3;

constexpr int kMaxWriteRegisters = 123;  // one Modbus write-multiple request
constexpr int kWordSize = 2;             // bytes per 16-bit register word

namespace detail {
constexpr int kActedOn[] = {kWriteRegisterCode,   kWriteRegistersCode, kJsonCommandCode,
                            kModeJsonCommandCode, kSnapshotTextCode,   kSnapshotAddressCode};
constexpr bool passedOn(int code)
{
    for (const int c : kActedOn) {
        if (c == code) {
            return false;
        }
    }
    return true;
}
}  // namespace detail
static_assert(detail::passedOn(kWriteOutcomeCode),
              "the read-back code must be one the device passes on to the host");

// Input of code 206: word 0 the register, word 1 the value.
struct SingleWrite {
    std::uint16_t reg;
    std::uint16_t value;
};

// Input of code 210: word 0 the first register, words 1..n the values with
// n = inLen / 2 - 1; a trailing odd byte is ignored.
struct MultipleWrite {
    std::uint16_t start;
    std::vector<unsigned short> values;
};

// Words are read in host byte order, byte-wise (the buffer may be unaligned),
// never past inLen. Nothing for no buffer or fewer than 4 bytes.
std::optional<SingleWrite> parseSingleWrite(const void* in, int inLen);
// Nothing for no buffer, fewer than 4 bytes, or more values than one Modbus
// write-multiple request carries.
std::optional<MultipleWrite> parseMultipleWrite(const void* in, int inLen);

// Whether the inLen bytes at in (no terminating NUL needed) parse as JSON
// with jsoncpp's Reader, comments collected. Never throws: text nested
// beyond the Reader's depth limit is not JSON.
bool isJsonText(const void* in, int inLen);

// "velko::DeviceIoControl " + code, the line every call writes first.
std::string controlLogLine(int code);

// The same line into a buffer, without allocating; returns its length.
constexpr std::size_t kControlLogLineSize = 48;
std::size_t controlLogLine(int code, char (&line)[kControlLogLineSize]);

}  // namespace control
