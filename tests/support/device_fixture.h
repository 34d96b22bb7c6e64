// A velko device wired to a recording host, and helpers that play the host's
// line loop: take the queued Modbus request and answer it.
#pragma once

#include "driver/velko.h"
#include "tests/support/recording_host.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

using RegisterValue = std::function<std::uint16_t(int reg)>;

struct DeviceFixture {
    explicit DeviceFixture(std::uint32_t dataId = 17)
        : host(std::make_shared<RecordingHost>()),
          controller(std::make_shared<SMDController>(host)),
          dev(std::make_unique<velko>())
    {
        dev->Init(controller, dataId, Json::Value());
    }

    // Reply words for a request as a meter holding valueOf(reg) would send:
    // the registers for a read, the echo for a single write, 16 and the count
    // for a multiple write.
    static std::vector<std::uint16_t> replyFor(const SPModbus::Request& r,
                                               const RegisterValue& valueOf)
    {
        std::vector<std::uint16_t> words;
        switch (r.kind) {
        case SPModbus::RequestKind::ReadRegisters:
            for (int i = 0; i < r.count; ++i) {
                words.push_back(valueOf(r.start + i));
            }
            break;
        case SPModbus::RequestKind::WriteRegister:
            words.push_back(r.values.at(0));
            break;
        case SPModbus::RequestKind::WriteRegisters:
            words = {16, static_cast<std::uint16_t>(r.count)};
            break;
        }
        return words;
    }

    // Answers the oldest pending request; returns process_payload's result.
    int answerNext(const RegisterValue& valueOf)
    {
        const SPModbus::Request r = dev->TakeRequest();
        return dev->DeliverReply(replyFor(r, valueOf));
    }

    // One full poll cycle: RefreshStatus, then every queued read answered.
    void runRound(const RegisterValue& valueOf)
    {
        dev->RefreshStatus();
        while (dev->HasPendingRequest()) {
            answerNext(valueOf);
        }
    }

    // Runs one poll cycle per image, back to back, until they all complete
    // within one second of the clock: an attempt that a second boundary cut
    // is run again, with the host's record cleared, so it holds the calls of
    // the last attempt. False when five attempts in a row were cut.
    bool runRoundsInOneSecond(const std::vector<RegisterValue>& images)
    {
        constexpr int kAttempts = 5;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            host->clear();
            boost::posix_time::ptime first;
            for (std::size_t i = 0; i < images.size(); ++i) {
                runRound(images[i]);
                if (i == 0) {
                    first = dev->RoundTime();
                }
            }
            if (dev->RoundTime() == first) {
                return true;
            }
        }
        return false;
    }

    std::shared_ptr<RecordingHost> host;
    std::shared_ptr<SMDController> controller;
    std::unique_ptr<velko> dev;
};
