/*
 * Works on a saved record's raw bytes, taking the data id and time stamp out by position. Round
 * time and restore check both go through stampTime and then localToTime, but differ on a bad
 * stamp: the first falls back to the current time, the second refuses the row. Nothing is kept
 * between calls.
 */
#include "tools/store/stored_record.h"

#include <cstring>
#include <stdexcept>

#include "acquisition/velko_record.h"
#include "presentation/snapshot.h"
#include "tools/common/local_time.h"

namespace velko_store {

namespace {

constexpr std::time_t kFutureSlackSeconds = 24 * 60 * 60;  // clock and zone differences

// The record's stamp as a broken-down local time, if every field is in range.
std::optional<std::tm> stampTime(const unsigned char* r, std::size_t length)
{
    if (length != velko_record::kSize) {
        return std::nullopt;
    }
    const unsigned char* s = r + velko_record::kStampByte;
    // Low byte first: 0xE8, 0x07 gives 232 + 7 * 256 = 2024.
    const int year = s[0] | (s[1] << 8);
    const int month = s[2];
    const int day = s[3];
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month must be tested before it indexes kDays; 29 February passes in 2024 but not in
    // 2023.
    if (year < 1970 || month < 1 || month > 12 || day < 1 ||
        day > kDays[month - 1] + (month == 2 && leap ? 1 : 0) || s[4] > 23 || s[5] > 59 ||
        s[6] > 59) {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = s[4];
    tm.tm_min = s[5];
    tm.tm_sec = s[6];
    // Daylight saving is left undecided, as the stamp bytes read here hold no flag for it.
    tm.tm_isdst = -1;
    return tm;
}

}  // namespace

std::string historyRoundTime(const unsigned char* record, std::size_t length)
{
    std::time_t t = static_cast<std::time_t>(-1);
    if (auto tm = stampTime(record, length)) {
        t = velko_common::localToTime(*tm);
    }
    // -1 covers both an out-of-range stamp and a conversion that gave no time.
    if (t == static_cast<std::time_t>(-1)) {
        t = std::time(nullptr);
    }
    return velko_common::utcIsoText(t);
}

std::optional<std::string> restoreRefusal(const std::vector<unsigned char>& row,
                                          std::uint32_t dataId, std::time_t now)
{
    if (row.size() != velko_record::kSize) {
        return std::nullopt;  // the device refuses it, and says so
    }
    // Widened before shifting, since a plain int shifted by 24 could reach the sign bit; bytes 1,
    // 2, 0, 0 give 513.
    const std::uint32_t rowId =
        static_cast<std::uint32_t>(row[0]) | (static_cast<std::uint32_t>(row[1]) << 8) |
        (static_cast<std::uint32_t>(row[2]) << 16) | (static_cast<std::uint32_t>(row[3]) << 24);
    if (rowId != dataId) {
        return "it carries data id " + std::to_string(rowId) + ", not the device's";
    }
    auto tm = stampTime(row.data(), row.size());
    const std::time_t t = tm ? velko_common::localToTime(*tm) : static_cast<std::time_t>(-1);
    if (t == static_cast<std::time_t>(-1)) {
        return "its time stamp is no valid date and time";
    }
    // A stamp exactly 86400 seconds ahead still passes.
    if (t > now + kFutureSlackSeconds) {
        return "its time stamp lies more than a day in the future";
    }
    return std::nullopt;
}

Json::Value decodeRecord(const std::vector<unsigned char>& record)
{
    if (record.size() != velko_record::kSize) {
        throw std::invalid_argument("a saved record of " + std::to_string(record.size()) +
                                    " bytes, not " + std::to_string(velko_record::kSize));
    }
    velko_Data_t r;
    // The size check above keeps this copy from reading past the vector.
    std::memcpy(velko_record::bytes(r), record.data(), velko_record::kSize);
    Json::Value snapshot(Json::objectValue);
    velko_snapshot::buildSnapshot(snapshot, r);
    return snapshot;
}

}  // namespace velko_store
