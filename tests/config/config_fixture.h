// A device with a recording host in a working directory of its own, and a
// way to run InitSetting and see the lines it writes.
#pragma once

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/device_fixture.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp_workdir.h"

inline Json::Value parseJson(const std::string& text)
{
    Json::Value v;
    Json::Reader reader;
    if (!reader.parse(text, v)) {
        throw std::invalid_argument("test JSON does not parse: " + text);
    }
    return v;
}

class ConfigTest : public testing::Test {
protected:
    // Runs InitSetting and returns the lines it wrote; rethrows what it threw
    // after the capture has ended.
    std::vector<std::string> init(const Json::Value& config)
    {
        StdoutCapture out;
        try {
            dev().InitSetting(config);
        } catch (...) {
            lastLines_ = out.lines();
            throw;
        }
        return out.lines();
    }
    std::vector<std::string> init(const std::string& json) { return init(parseJson(json)); }
    std::vector<std::string> init(const char* json) { return init(parseJson(json)); }

    velko& dev() { return *fx_.dev; }
    RecordingHost& host() { return *fx_.host; }
    std::size_t hostInitCalls() const { return fx_.host->callsNamed("initSetting").size(); }

    TempWorkDir dir_;
    DeviceFixture fx_{17};
    std::vector<std::string> lastLines_;  // lines written by a call that threw
};
