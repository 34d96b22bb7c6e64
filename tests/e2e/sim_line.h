// Simulated meters on pseudo-terminals, and a runner test's configuration
// around them: the real plug-in, a history of the test's own, a sink that
// keeps what it is told.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tools/runner/runner.h"
#include "tools/sim/meter_model.h"
#include "tools/sim/sim_server.h"

namespace e2e {

// Simulated meters at slaves 1..n on one pseudo-terminal.
struct SimLine {
    // `log`, when given, sees every request and frame the line passes over.
    explicit SimLine(int slaves, std::function<void(const std::string&)> log = {})
    {
        for (int i = 1; i <= slaves; ++i) {
            models.push_back(std::make_unique<velko_sim::MeterModel>(i));
        }
        velko_sim::SimSettings s;
        s.slave = 1;
        server = std::make_unique<velko_sim::SimServer>(*models[0], s);
        for (int i = 2; i <= slaves; ++i) {
            server->addSlave(static_cast<std::uint8_t>(i),
                             *models[static_cast<std::size_t>(i - 1)]);
        }
        server->setLog(std::move(log));
        port = server->openPty();
        server->start();
    }
    std::vector<std::unique_ptr<velko_sim::MeterModel>> models;
    std::unique_ptr<velko_sim::SimServer> server;
    std::string port;
};

class RunnerTest : public testing::Test {
protected:
    static constexpr std::chrono::seconds kRunnerWait{20};  // the most a step may take when busy

    velko_runner::DeviceConfig device(std::uint32_t dataId, const std::string& port, int slave = 1)
    {
        velko_runner::DeviceConfig d;
        d.dataId = dataId;
        d.line.port = port;
        d.slave = slave;
        d.timeoutMs = 60;
        d.intervalMs = 50;
        return d;
    }
    velko_runner::RunConfig config(std::vector<velko_runner::DeviceConfig> devices)
    {
        velko_runner::RunConfig c;
        c.devices = std::move(devices);
        c.defaultPlugin = VELKO_PLUGIN_PATH;
        c.historyPath = dir.file("history.db");
        return c;
    }
    bool reaches(velko_runner::Runner& r, std::uint32_t id, unsigned long n)
    {
        return r.waitUntil([&] { return r.completedRounds(id) >= n; }, kRunnerWait);
    }

    TempDir dir;
    CapturedSink sink;
};

}  // namespace e2e
