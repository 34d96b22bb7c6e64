// InitSetting with a configuration and a rule file from the fuzz input: the
// configuration JSON (bytes that are not JSON become a JSON string), a mode
// chosen from the input put into "appSetting"/"b_mode" (or the input's own),
// and a rule file written under one of the eight candidate names in a private
// ./ini/. A polling round follows, so the loaded definitions are evaluated.
//
// Only the exceptions documented to pass to the host are accepted, and only
// where they are documented: the INI reader's parse error and the tree's
// path error for a found ".ini" file in mode 1, and jsoncpp's refusal to
// read an array or object "b_mode" as text. Anything else is a finding.
#include <fuzzer/FuzzedDataProvider.h>
#include <json/reader.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"

namespace {

using velko_fuzz::CountingHost;

constexpr std::size_t kCandidateCount = 8;  // rule-file names searched in mode 1
constexpr std::size_t kMaxRuleFileBytes = 4096;
constexpr std::size_t kMaxModeTextBytes = 12;

std::string candidate(std::size_t index, const std::string& d, const std::string& t)
{
    const std::string dir = index < 4 ? "ini/" : "ini/dededo/";
    const std::string& base = (index % 4) < 2 ? d : t;
    return dir + base + (index % 2 == 0 ? ".yaml" : ".ini");
}

// The configuration as the host would hand it over: parsed JSON, or the
// bytes as one JSON string when they are not JSON (or too deep to parse).
Json::Value configFrom(const std::string& text)
{
    Json::Value v;
    try {
        Json::Reader reader;
        if (reader.parse(text, v, false)) {
            return v;
        }
    } catch (const std::exception&) {
    }
    return Json::Value(text);
}

// Whether "appSetting"/"b_mode" is one jsoncpp refuses to give as text.
bool modeRefusesText(const Json::Value& config)
{
    if (!config.isObject()) {
        return false;
    }
    const Json::Value& app = config["appSetting"];
    if (!app.isObject()) {
        return false;
    }
    const Json::Value& mode = app["b_mode"];
    return mode.isArray() || mode.isObject();
}

void putMode(Json::Value& config, const std::string& mode)
{
    if (!config.isObject()) {
        Json::Value wrapped(Json::objectValue);
        wrapped["thresholdSetting"] = config;
        config = wrapped;
    }
    if (!config["appSetting"].isObject()) {
        config["appSetting"] = Json::Value(Json::objectValue);
    }
    config["appSetting"]["b_mode"] = mode;
}

}  // namespace

// Every input runs in one private working directory, made once and removed
// at exit, so ./ini/ holds only the rule file the input wrote.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    velko_fuzz::silenceStdout();
    velko_fuzz::enterScratchDir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const std::uint8_t flags = in.ConsumeIntegral<std::uint8_t>();
    const std::uint32_t dataId = (flags & 0x01) != 0 ? in.ConsumeIntegral<std::uint32_t>() : 17;
    const int modePick = in.ConsumeIntegralInRange<int>(0, 5);
    const std::string otherMode = in.ConsumeRandomLengthString(kMaxModeTextBytes);
    const std::size_t fileIndex = in.ConsumeIntegralInRange<std::size_t>(0, kCandidateCount);
    const std::string ruleText = in.ConsumeRandomLengthString(kMaxRuleFileBytes);
    Json::Value config = configFrom(in.ConsumeRemainingBytesAsString());
    switch (modePick) {
    case 1:
        putMode(config, "1");
        break;
    case 2:
        putMode(config, "3");
        break;
    case 3:
        putMode(config, "5");
        break;
    case 4:
        putMode(config, otherMode);
        break;
    default:
        break;  // whatever the input's own configuration says
    }

    const std::string d = std::to_string(dataId);
    const std::string t = "velko";
    std::filesystem::remove_all("ini");
    const bool haveFile = fileIndex < kCandidateCount;
    const std::string path = haveFile ? candidate(fileIndex, d, t) : std::string();
    if (haveFile) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << ruleText;
    }
    const bool iniFound = haveFile && fileIndex % 2 == 1;

    auto host = std::make_shared<CountingHost>();
    auto controller = std::make_shared<SMDController>(host);
    velko dev;
    dev.Init(controller, dataId, Json::Value());
    if ((flags & 0x02) != 0) {
        FUZZ_CHECK(velko_fuzz::runRound(dev, *host, 3) == 1);
    }

    const int calls = (flags & 0x04) != 0 ? 2 : 1;
    for (int i = 0; i < calls; ++i) {
        const int hostInitBefore = host->initSettings;
        bool passed = false;
        try {
            dev.InitSetting(config);
            passed = true;
        } catch (const boost::property_tree::ini_parser_error&) {
            FUZZ_CHECK(dev.b_mode_ == 1 && iniFound);
        } catch (const boost::property_tree::ptree_bad_path&) {
            FUZZ_CHECK(dev.b_mode_ == 1 && iniFound);
        } catch (const Json::LogicError&) {
            FUZZ_CHECK(modeRefusesText(config));
        }
        FUZZ_CHECK(host->initSettings == hostInitBefore + (passed ? 1 : 0));
        FUZZ_CHECK(velko_record::dataId(dev.RecordCopy()) == dataId);
    }
    FUZZ_CHECK(velko_fuzz::runRound(dev, *host, 7) == 1);
    FUZZ_CHECK(host->histories == host->sendSPs);
    return 0;
}
