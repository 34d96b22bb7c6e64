#include "tools/runner/output.h"

#include <json/reader.h>

#include <memory>

namespace velko_runner {

namespace {

std::string number(const Json::Value& snapshot, const char* key, int decimals)
{
    const Json::Value& v = snapshot[key];
    if (!v.isNumeric()) {
        return "-";
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v.asDouble());
    return buf;
}

std::string pad(const std::string& s, std::size_t width)
{
    return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

}  // namespace

std::string formatRound(std::uint32_t dataId, unsigned long number_, const Json::Value& s,
                        double roundMs)
{
    const Json::Value& stamp = s["更新时间"];
    char head[160];
    std::snprintf(head, sizeof head, "device %u round %lu at %s (%.0f ms on the line)\n", dataId,
                  number_, stamp.isString() ? stamp.asCString() : "-", roundMs);
    std::string out = head;
    out += "  phase   voltage V  current A   power W     PF   line   voltage V\n";
    const char* phases[] = {"A", "B", "C"};
    const char* lines[] = {"L12", "L23", "L31"};
    for (int p = 0; p < 3; ++p) {
        const std::string ph = phases[p];
        out += "  " + ph + "    " + pad(number(s, (ph + "相电压").c_str(), 2), 12) +
               pad(number(s, (ph + "相电流").c_str(), 2), 11) +
               pad(number(s, (ph + "相有功功率").c_str(), 0), 10) +
               pad(number(s, (ph + "相功率因数").c_str(), 3), 7) + "   " + lines[p] +
               pad(number(s, (std::string(lines[p]) + "线电压").c_str(), 2), 12) + "\n";
    }
    out += "  total power " + number(s, "总有功功率", 0) + " W, PF " + number(s, "总功率因数", 3) +
           ", " + number(s, "频率", 2) + " Hz, energy " + number(s, "三相有功总电能", 3) + " kWh\n";
    out += "  channel 1 " + number(s, "第一路温度值", 1) + " °C " + number(s, "第一路湿度值", 1) +
           " %RH, channel 2 " + number(s, "第二路温度值", 1) + " °C " +
           number(s, "第二路湿度值", 1) + " %RH\n";
    return out;
}

StreamOutput::StreamOutput(std::FILE* main, std::FILE* diagnostics, bool json)
    : main_(main), diag_(diagnostics), json_(json)
{
}

void StreamOutput::put(std::FILE* f, const std::string& text)
{
    if (f == main_ && broken_) {
        return;
    }
    const bool ok =
        std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0;
    if (!ok && f == main_) {
        broken_ = true;
    }
}

void StreamOutput::round(std::uint32_t dataId, unsigned long number_, const std::string& snapshot,
                         double roundMs)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (json_) {
        put(main_, snapshot);
        return;
    }
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    std::string errors;
    if (!reader->parse(snapshot.data(), snapshot.data() + snapshot.size(), &parsed, &errors) ||
        !parsed.isObject()) {
        put(diag_, "velko-host: device " + std::to_string(dataId) +
                       ": the snapshot is not a JSON object\n");
        parsed = Json::Value(Json::objectValue);
    }
    put(main_, formatRound(dataId, number_, parsed, roundMs));
}

void StreamOutput::event(const std::string& line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    put(json_ ? diag_ : main_, line + "\n");
}

void StreamOutput::warning(const std::string& line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    put(diag_, "velko-host: " + line + "\n");
}

bool StreamOutput::broken() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return broken_;
}

}  // namespace velko_runner
