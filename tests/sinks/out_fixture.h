// Records and history rows for the output tests, and the parse of a JSON payload.
#pragma once

#include <gtest/gtest.h>
#include <json/reader.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "acquisition/velko_record.h"
#include "presentation/snapshot_text.h"
#include "tools/store/history_reader.h"
#include "tools/store/stored_record.h"

namespace out_test {

// A record with phase A voltage `voltsX100` / 100 V, phase A current
// `ampsX100` / 100 A, stamped 2026-12-18 10:mm:ss.
inline std::vector<unsigned char> record(std::uint32_t dataId, int voltsX100, int ampsX100,
                                         int minute, int second)
{
    std::vector<unsigned char> r(velko_record::kSize, 0);
    for (int i = 0; i < 4; ++i) {
        r[static_cast<std::size_t>(i)] = static_cast<unsigned char>(dataId >> (8 * i));
    }
    const auto put = [&r](std::size_t offset, int value) {
        r[offset] = static_cast<unsigned char>(value & 0xFF);
        r[offset + 1] = static_cast<unsigned char>((value >> 8) & 0xFF);
    };
    put(34, voltsX100);  // A相电压, 1/100 V
    put(40, ampsX100);   // A相电流, 1/100 A
    put(134, 2026);
    r[136] = 12;
    r[137] = 18;
    r[138] = 10;
    r[139] = static_cast<unsigned char>(minute);
    r[140] = static_cast<unsigned char>(second);
    return r;
}

inline std::string stamp(int minute, int second)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "2026-12-18 10:%02d:%02d", minute, second);
    return buf;
}

// The snapshot text the driver hands out for a record.
inline std::string snapshotText(const std::vector<unsigned char>& record)
{
    std::string text;
    presentation::TextWriter().write(velko_store::decodeRecord(record), text);
    return text;
}

// The JSON value of a payload; a text that does not parse fails the test.
inline Json::Value parse(const std::string& text)
{
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    Json::Value v;
    std::string errors;
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errors)) << text;
    return v;
}

}  // namespace out_test
