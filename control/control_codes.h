// Control codes of the meter device and the checks on their input buffers,
// as plain functions: nothing here touches a device or the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velko_control {

constexpr int kWriteRegisterCode = 206;    // write one register, acknowledged at poll step 206
constexpr int kWriteRegistersCode = 210;   // write consecutive registers, acknowledged at step 210
constexpr int kJsonCommandCode = 310;      // JSON command, checked then passed to the host
constexpr int kModeJsonCommandCode = 320;  // JSON command, checked outside rule-file mode
constexpr int kSnapshotTextCode = 801;     // the snapshot as compact JSON text
constexpr int kSnapshotAddressCode = 803;  // the address of the live snapshot object

constexpr int kMaxWriteRegisters = 123;  // one Modbus write-multiple request
constexpr int kWordSize = 2;             // bytes per 16-bit register word
constexpr int kWriteOutcomeSize = 4;     // the write outcome handed out, a 32-bit int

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

}  // namespace velko_control
