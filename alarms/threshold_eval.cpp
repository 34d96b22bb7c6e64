#include "alarms/threshold_eval.h"

#include "base/number_text.h"

#include <cmath>
#include <cstring>

namespace alarms {

bool nextActive(bool isUpper, bool active, float value, float threshold, float recoverValue)
{
    const bool meetsThreshold = isUpper ? value >= threshold : value <= threshold;
    if (meetsThreshold || !active) {
        return meetsThreshold;
    }
    const bool recovered = isUpper ? value <= recoverValue : value >= recoverValue;
    return !recovered;
}

namespace {
// Numbers read from the same text are the same, NaN included.
bool sameNumber(float a, float b)
{
    return a == b || (std::isnan(a) && std::isnan(b));
}
}  // namespace

bool sameDefinition(const ThresholdRule& a, const ThresholdRule& b)
{
    return std::get<kRuleSignalId>(a) == std::get<kRuleSignalId>(b) &&
           sameNumber(std::get<kRuleThreshold>(a), std::get<kRuleThreshold>(b)) &&
           sameNumber(std::get<kRuleRecoverValue>(a), std::get<kRuleRecoverValue>(b)) &&
           std::get<kRuleAlarmLevel>(a) == std::get<kRuleAlarmLevel>(b);
}

std::vector<const std::string*> carryRaisedRules(const ThresholdTable& old, ThresholdTable& next)
{
    std::vector<const std::string*> dropped;
    for (const auto& entry : old) {
        if (!std::get<kRuleActive>(entry.second)) {
            continue;
        }
        const auto kept = next.find(entry.first);
        if (kept != next.end() && sameDefinition(kept->second, entry.second)) {
            std::get<kRuleActive>(kept->second) = true;
        } else {
            dropped.push_back(&entry.first);
        }
    }
    return dropped;
}

void thresholdMessage(bool isUpper, std::string_view valueText, std::string_view thresholdText,
                      std::string& message)
{
    static constexpr std::string_view kCurrent = "当前值";
    static constexpr std::string_view kAbove = "高于阈值:";
    static constexpr std::string_view kBelow = "低于阈值:";
    message.assign(kCurrent);
    message.append(valueText);
    message.append(isUpper ? kAbove : kBelow);
    message.append(thresholdText);
}

const std::string& noMessage()
{
    static const std::string empty;
    return empty;
}

namespace {

std::uint32_t bitsOf(float f)
{
    std::uint32_t b = 0;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// Display names are a few dozen bytes: compared in place, a word at a time,
// rather than by a call of the C library.
bool sameName(std::string_view a, std::string_view b)
{
    const std::size_t n = a.size();
    if (n != b.size()) {
        return false;
    }
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        std::uint32_t x;
        std::uint32_t y;
        std::memcpy(&x, a.data() + i, sizeof x);
        std::memcpy(&y, b.data() + i, sizeof y);
        if (x != y) {
            return false;
        }
    }
    for (; i < n; ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

void SnapshotReadings::begin(const Json::Value& snapshot, const PlacedMembers& placed)
{
    snapshot_ = &snapshot;
    placed_ = placed;
    ++evaluation_;
    if (keyed_.size() < placed.count) {
        keyed_.resize(placed.count);
    }
}

int SnapshotReadings::keyOf(std::string_view name) const
{
    for (std::size_t i = 0; i < placed_.count; ++i) {
        if (sameName(placed_.names[i], name)) {
            return static_cast<int>(i);
        }
    }
    return kByName;
}

void SnapshotReadings::read(Reading& r, const Json::Value* member)
{
    r.evaluation = evaluation_;
    r.numeric = member != nullptr && member->isNumeric();
    if (!r.numeric) {
        return;
    }
    r.value = member->asFloat();
    // Compared bit for bit: a NaN's text is kept too.
    const std::uint32_t bits = bitsOf(r.value);
    if (!r.textMade || r.textBits != bits) {
        const base::NumberText t = base::formatNumber(r.value);
        r.text.assign(t.text, t.size);
        r.textBits = bits;
        r.textMade = true;
    }
}

auto SnapshotReadings::ofKey(int key) -> const Reading&
{
    Reading& r = keyed_[static_cast<std::size_t>(key)];
    if (r.evaluation != evaluation_) {
        read(r, placed_.members[key]);
    }
    return r;
}

auto SnapshotReadings::ofName(std::string_view name, Reading& own) -> const Reading&
{
    read(own, snapshot_->find(name.data(), name.data() + name.size()));
    return own;
}

void decideThresholdTable(ThresholdTable& table, bool isUpper, SnapshotReadings& readings,
                          RuleMemos& memos, std::vector<ThresholdReport>& reports)
{
    if (memos.size() != table.size()) {
        memos.resize(table.size());
    }
    std::size_t position = 0;
    for (auto& entry : table) {
        RuleMemo& memo = memos[position++];
        const std::string& name = entry.first;
        ThresholdRule& rule = entry.second;
        if (readings.placed() &&
            (memo.keyNames != readings.names() || !sameName(memo.name, name))) {
            memo.name = name;
            memo.keyNames = readings.names();
            memo.key = readings.keyOf(name);
        }
        const SnapshotReadings::Reading& reading =
            readings.placed() && memo.key != SnapshotReadings::kByName
                ? readings.ofKey(memo.key)
                : readings.ofName(name, memo.own);
        if (!reading.numeric) {
            continue;
        }
        bool& active = std::get<kRuleActive>(rule);
        const float threshold = std::get<kRuleThreshold>(rule);
        active = nextActive(isUpper, active, reading.value, threshold,
                            std::get<kRuleRecoverValue>(rule));
        const std::string* message = &noMessage();
        if (active) {
            const std::uint32_t thresholdBits = bitsOf(threshold);
            if (!memo.thresholdMade || memo.threshold != thresholdBits) {
                memo.thresholdMade = true;
                memo.threshold = thresholdBits;
                memo.thresholdText = base::formatNumber(threshold);
                memo.messageMade = false;
            }
            // Kept while the rule stays raised with the same value.
            if (!memo.messageMade || memo.messageUpper != isUpper ||
                memo.messageValue != reading.textBits || memo.messageThreshold != thresholdBits) {
                thresholdMessage(isUpper, reading.text, memo.thresholdText.view(), memo.message);
                memo.messageMade = true;
                memo.messageUpper = isUpper;
                memo.messageValue = reading.textBits;
                memo.messageThreshold = thresholdBits;
            }
            message = &memo.message;
        }
        reports.push_back(ThresholdReport{&name, &std::get<kRuleSignalId>(rule), &reading.text,
                                          message, std::get<kRuleAlarmLevel>(rule), active});
    }
}

std::string clearValueText(const std::string& name, const Json::Value& snapshot)
{
    const Json::Value* member = snapshot.find(name.data(), name.data() + name.size());
    if (member != nullptr && member->isNumeric()) {
        return base::numberText(member->asFloat());
    }
    return std::string();
}

void decideRuleFileChecks(const SignalIdMap& signals, Json::Value& snapshot,
                          std::vector<RuleFileReport>& reports)
{
    for (const auto& entry : signals) {
        // The lookup adds a null member for a name the snapshot lacks.
        const Json::Value& member = snapshot[entry.first];
        // Null members and coded-state texts carry no number to check.
        if (!member.isNumeric()) {
            continue;
        }
        RuleFileReport r{};
        r.name = &entry.second.second;
        r.signalId = &entry.second.first;
        r.templateId = alarmTemplateId(entry.second.first);
        r.value = member.asFloat();
        reports.push_back(std::move(r));
    }
}

std::string alarmTemplateId(const std::string& signalId)
{
    constexpr std::size_t kFourth = 3;  // zero-based positions of the 4th and 9th characters
    constexpr std::size_t kNinth = 8;
    std::string id = signalId;
    if (id.size() > kFourth) {
        id[kFourth] = '6';
    }
    if (id.size() > kNinth) {
        id[kNinth] = '1';
    }
    return id;
}

}  // namespace alarms
