// Shared pieces of the end-to-end suites: a temporary directory, a sink
// that records what the runner hands its outputs, and the meter image with its decoding.
#pragma once

#include <json/reader.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/events/event_text.h"
#include "tools/events/sink.h"

namespace e2e {

using TempDir = ::TempDir;

// Records what the runner hands its sinks. Events are kept in their text
// form, as the table shows them; rounds as the snapshot text.
class CapturedSink : public velko_events::Sink {
public:
    // Sorts each event by type into the list its accessor returns. The branches that call event()
    // or round() take no lock of their own, since those helpers lock mutex_ themselves; the others
    // lock it around their push_back. std::visit needs a callable for every alternative, so the
    // empty UnitHealthEvent branch must stay even though nothing is recorded for it.
    void write(const velko_events::Event& e) override
    {
        using namespace velko_events;
        std::visit(Overloaded{[this](const RoundEvent& r) { round(r); },
                              [this](const StateEvent& st) {
                                  // The text is recorded before the lock is taken: event() locks
                                  // the same mutex, which is not recursive, so calling it under
                                  // the guard would deadlock. For a moment a reader can therefore
                                  // find the line in events() while states() still lacks the
                                  // entry.
                                  event(stateText(st));
                                  std::lock_guard<std::mutex> lock(mutex_);
                                  states_.push_back(st);
                              },
                              [this](const AlarmEvent& a) { event(alarmText(a)); },
                              [this](const ReportEvent& r) { event(reportText(r)); },
                              [this](const WriteEvent& w) { event(writeText(w)); },
                              [this](const FailedRoundEvent& f) {
                                  std::lock_guard<std::mutex> lock(mutex_);
                                  failed_.push_back(f);
                              },
                              [this](const DeviceAddedEvent& a) {
                                  std::lock_guard<std::mutex> lock(mutex_);
                                  added_.push_back(a);
                              },
                              [this](const DeviceRemovedEvent& r) {
                                  std::lock_guard<std::mutex> lock(mutex_);
                                  removed_.push_back(r);
                              },
                              [this](const HealthEvent& h) {
                                  std::lock_guard<std::mutex> lock(mutex_);
                                  health_.push_back(h);
                              },
                              [](const UnitHealthEvent&) {},
                              [this](const DeliveryEvent& d) {
                                  // Delivery and warning texts go to warnings_ and bypass event(),
                                  // so hasEvent() does not find them and onEvent is not called for
                                  // them.
                                  std::lock_guard<std::mutex> lock(mutex_);
                                  warnings_.push_back(deliveryText(d));
                              },
                              [this](const NoticeEvent& n) { event(n.text); },
                              [this](const WarningEvent& w) {
                                  std::lock_guard<std::mutex> lock(mutex_);
                                  warnings_.push_back(w.text);
                              }},
                   e);
    }
    // Called with every event as it happens, on the runner's thread.
    std::function<void(const std::string&)> onEvent;
    // This and the accessors below return a copy made under the lock, so a test can loop over the
    // result while the runner is still adding entries. Two calls may see different states; take
    // one copy when several checks must agree.
    std::vector<std::string> rounds() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return rounds_;
    }
    std::vector<velko_events::RoundEvent> roundEvents() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return roundEvents_;
    }
    std::vector<velko_events::RoundEvent> replayed() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return replayed_;
    }
    std::vector<velko_events::FailedRoundEvent> failedRounds() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return failed_;
    }
    std::vector<velko_events::StateEvent> states() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return states_;
    }
    std::vector<velko_events::DeviceAddedEvent> added() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return added_;
    }
    std::vector<velko_events::DeviceRemovedEvent> removed() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return removed_;
    }
    std::vector<velko_events::HealthEvent> health() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return health_;
    }
    std::vector<std::string> events() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<std::string> warnings() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return warnings_;
    }
    // Looks for part anywhere inside a recorded line, working on the copy events() returns, so the
    // lock is not held during the search. Warnings are not searched.
    bool hasEvent(const std::string& part) const
    {
        for (const auto& e : events()) {
            if (e.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    // Splits rounds by origin. A round replayed from the history becomes a text event and an entry
    // of replayed_, and stays out of rounds_ and roundEvents_, so those two count polled rounds
    // only.
    void round(const velko_events::RoundEvent& e)
    {
        if (e.replayed) {
            // Comes before the guard because event() locks mutex_ itself.
            event(velko_events::replayText(e));
            std::lock_guard<std::mutex> lock(mutex_);
            replayed_.push_back(e);
            return;
        }
        // Both lists grow under one lock, so entry i of rounds_ is the snapshot of entry i of
        // roundEvents_.
        std::lock_guard<std::mutex> lock(mutex_);
        rounds_.push_back(e.snapshot);
        roundEvents_.push_back(e);
    }
    void event(const std::string& line)
    {
        // The callback runs before the lock is taken, so it may use the accessors of this sink
        // without deadlock. The line is not yet in events() at that point. onEvent itself is not
        // guarded by mutex_: set it while no runner is writing to the sink.
        if (onEvent) {
            onEvent(line);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(line);
    }

    // Guards every list below; mutable so that the const accessors can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> rounds_, events_, warnings_;
    std::vector<velko_events::RoundEvent> roundEvents_, replayed_;
    std::vector<velko_events::StateEvent> states_;
    std::vector<velko_events::DeviceAddedEvent> added_;
    std::vector<velko_events::DeviceRemovedEvent> removed_;
    std::vector<velko_events::HealthEvent> health_;
    std::vector<velko_events::FailedRoundEvent> failed_;
};

// Parses a whole text or throws std::runtime_error carrying the parser's message and the text, so
// a malformed snapshot ends a test with its content shown.
inline Json::Value parseJson(const std::string& text)
{
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    Json::Value v;
    std::string errors;
    if (!r->parse(text.data(), text.data() + text.size(), &v, &errors)) {
        throw std::runtime_error("not JSON: " + errors + ": " + text);
    }
    return v;
}

// A snapshot key read from one register: shown unscaled (divisor 0), or the
// register as float divided by the divisor in single precision.
struct NumberKey {
    // Member name in the snapshot object, matched as UTF-8 text.
    const char* key;
    std::uint16_t reg;
    // Zero selects the unscaled form; it is never divided by.
    int divisor;
};

// A register may stand under two keys: 0x011F to 0x0121 appear once unscaled and once divided by
// 100. Each register listed must be one of pollOrder(), because the test looks it up with
// image.at(), which throws for an absent one.
constexpr NumberKey kNumberKeys[] = {
    {"型号1", 0x0000, 0},
    {"型号2", 0x0001, 0},
    {"电压量程", 0x0002, 0},
    {"电流量程", 0x0003, 10},
    {"地址", 0x0004, 0},
    {"过压阀值", 0x0020, 0},
    {"过流阀值", 0x0021, 10},
    {"欠压阀值", 0x0022, 0},
    {"失流阀值", 0x0023, 0},
    {"A相电压调整系数", 0x0030, 10},
    {"A相电流调整系数", 0x0031, 10},
    {"B相电压调整系数", 0x0032, 10},
    {"空开检测判断电压", 0x0040, 0},
    {"A相电压", 0x0100, 100},
    {"B相电压", 0x0101, 100},
    {"C相电压", 0x0102, 100},
    {"A相电流", 0x0103, 100},
    {"B相电流", 0x0104, 100},
    {"C相电流", 0x0105, 100},
    {"A相有功功率", 0x0106, 0},
    {"B相有功功率", 0x0107, 0},
    {"C相有功功率", 0x0108, 0},
    {"总有功功率", 0x0109, 0},
    {"A相功率因数", 0x010A, 1000},
    {"B相功率因数", 0x010B, 1000},
    {"C相功率因数", 0x010C, 1000},
    {"总功率因数", 0x010D, 1000},
    {"频率", 0x010E, 100},
    {"A相有功总电能", 0x010F, 800},
    {"B相有功总电能", 0x0110, 800},
    {"C相有功总电能", 0x0111, 800},
    {"三相有功总电能", 0x0112, 800},
    {"第一路温度（保留）", 0x011F, 0},
    {"第一路湿度（保留）", 0x0120, 0},
    {"第二路温度（保留）", 0x0121, 0},
    {"L12线电压", 0x011F, 100},
    {"L23线电压", 0x0120, 100},
    {"L31线电压", 0x0121, 100},
    {"第一路温度值", 0x0130, 10},
    {"第一路湿度值", 0x0131, 10},
    {"第二路温度值", 0x0132, 10},
    {"第二路湿度值", 0x0133, 10},
    {"A相电压（0x0134）", 0x0134, 100},
    {"B相电压（0x0135）", 0x0135, 100},
    {"C相电压（0x0136）", 0x0136, 100},
    {"A相电流（0x0137）", 0x0137, 100},
    {"B相电流（0x0138）", 0x0138, 100},
    {"C相电流（0x0139）", 0x0139, 100},
    {"A相有功功率（0x013A）", 0x013A, 0},
    {"B相有功功率（0x013B）", 0x013B, 0},
    {"C相有功功率（0x013C）", 0x013C, 0},
};

// Gives the exact double a snapshot should hold, so tests can compare without a tolerance.
inline double decoded(std::uint16_t raw, int divisor)
{
    if (divisor == 0) {
        return static_cast<double>(raw);
    }
    // The division must stay in float and be widened afterwards: 2205 / 100 gives
    // 22.049999237060547 this way, while a division in double would give 22.05 and fail the exact
    // comparison.
    return static_cast<double>(static_cast<float>(raw) / static_cast<float>(divisor));
}

// The registers of the seven blocks, in poll order.
inline std::vector<std::uint16_t> pollOrder()
{
    // Ends up with 5 + 4 + 2 + 3 + 1 + 34 + 16 = 65 registers. Their order is also their order in
    // the history record.
    std::vector<std::uint16_t> regs;
    // Pairs of first register and count. The blocks leave gaps: 32+4 ends at 35 and the next
    // begins at 37, so register 36 is not in the list.
    const std::pair<int, int> blocks[] = {{0, 5},  {32, 4},   {37, 2},  {48, 3},
                                          {64, 1}, {256, 34}, {304, 16}};
    for (const auto& b : blocks) {
        for (int r = b.first; r < b.first + b.second; ++r) {
            regs.push_back(static_cast<std::uint16_t>(r));
        }
    }
    return regs;
}

// A full register image with edge values where the scaling shows.
inline std::map<std::uint16_t, std::uint16_t> edgeImage()
{
    std::map<std::uint16_t, std::uint16_t> image;
    // Starts at 100 and adds 37 per register, so the 65th gets 100 + 64 * 37 = 2468. No two filled
    // values are equal, and a register decoded from its neighbour's place shows up.
    std::uint16_t v = 100;
    for (auto r : pollOrder()) {
        image[r] = v;
        v = static_cast<std::uint16_t>(v + 37);
    }
    // The fixed values replace the filled ones, so they have to follow the loop.
    image[0x0025] = 1;      // sound alarm on
    image[0x0026] = 2;      // LCD portrait 2
    image[0x0100] = 22050;  // 220.5 V
    image[0x0101] = 2205;   // 22.049999237060547 as float
    image[0x0106] = 65535;  // stays 65535, not -1
    image[0x010A] = 985;    // 0.9850000143051147
    image[0x010F] = 1234;   // 1.5425000190734863
    image[0x011F] = 38012;  // 380.1199951171875 and 38012 on its reserved key
    image[0x0130] = 65535;  // 6553.5
    // Clears the twelve registers from 0x0113 to 0x011E, which would otherwise hold filled values
    // that are neither 0 nor 1. The single flags are set after this loop, or it would wipe them.
    for (std::uint16_t r = 0x0113; r <= 0x011E; ++r) {
        image[r] = 0;
    }
    image[0x0113] = 1;  // phase A over-voltage
    image[0x0115] = 1;  // phase A over-current
    image[0x0116] = 2;  // no code of its set
    image[0x013D] = 1;  // phase A breaker closed
    return image;
}

}  // namespace e2e
