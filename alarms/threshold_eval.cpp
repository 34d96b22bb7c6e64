/*
 * Decides which threshold rules are raised for a snapshot of readings and reports the outcome.
 * SnapshotReadings::begin must run first for each snapshot; decideThresholdTable then fetches each
 * rule's reading by key or by name, updates the raised flag stored in the table and appends a
 * report. Number texts and messages are kept between rounds and rebuilt when the bits behind them
 * change. Reports hold pointers into the table, the readings and the memos, so these must stay
 * unchanged until the reports are used. carryRaisedRules moves raised flags to a reloaded table,
 * and decideRuleFileChecks prepares the checks of rule-file signals.
 */
#include "alarms/threshold_eval.h"

#include "base/json_scalar.h"
#include "base/number_text.h"

#include <cmath>
#include <cstring>

namespace alarms {

// Between threshold and recovery value the state is held. An upper rule with threshold 80 and
// recovery 75 is raised at 81, stays raised at 78 and clears at 75. The threshold is tested first
// and wins when a value satisfies both. A NaN value fails each comparison, so the rule keeps its
// state.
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
    // NaN never equals itself; without the second test a rule with a NaN threshold would look
    // changed at each reload.
    return a == b || (std::isnan(a) && std::isnan(b));
}
}  // namespace

// The raised flag is left out because it is state, not definition.
bool sameDefinition(const ThresholdRule& a, const ThresholdRule& b)
{
    return std::get<kRuleSignalId>(a) == std::get<kRuleSignalId>(b) &&
           sameNumber(std::get<kRuleThreshold>(a), std::get<kRuleThreshold>(b)) &&
           sameNumber(std::get<kRuleRecoverValue>(a), std::get<kRuleRecoverValue>(b)) &&
           std::get<kRuleAlarmLevel>(a) == std::get<kRuleAlarmLevel>(b);
}

// A raised rule keeps its flag only if next has the same name with the same definition. One raised
// at threshold 80 and reloaded with 85 is returned as dropped. The returned pointers are keys of
// old, which must outlive them.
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

namespace {

// A kept text takes a new one of the same length in its own room.
void replaceText(std::string& s, const char* text, std::size_t length)
{
    if (s.size() == length) {
        std::memcpy(&s[0], text, length);
    } else {
        s.assign(text, length);
    }
}

}  // namespace

void thresholdMessage(bool isUpper, std::string_view valueText, std::string_view thresholdText,
                      std::string& message)
{
    static constexpr std::string_view kCurrent = "当前值";
    static constexpr std::string_view kAbove = "高于阈值:";
    static constexpr std::string_view kBelow = "低于阈值:";
    static_assert(kAbove.size() == kBelow.size(), "both relations take the same room");
    const std::string_view relation = isUpper ? kAbove : kBelow;
    // Composed here and handed over in one piece: one copy into the string.
    char text[kCurrent.size() + 2 * base::kMaxNumberTextLength + kAbove.size()];
    // The buffer has room for two number texts of the maximum length; longer ones are appended
    // piece by piece. On that path neither view may point into message, which is overwritten
    // first.
    if (valueText.size() > base::kMaxNumberTextLength ||
        thresholdText.size() > base::kMaxNumberTextLength) {
        message.assign(kCurrent);
        message.append(valueText);
        message.append(relation);
        message.append(thresholdText);
        return;
    }
    // An upper rule with texts "81" and "80" gives "当前值81高于阈值:80".
    char* p = text;
    std::memcpy(p, kCurrent.data(), kCurrent.size());
    p += kCurrent.size();
    std::memcpy(p, valueText.data(), valueText.size());
    p += valueText.size();
    std::memcpy(p, relation.data(), relation.size());
    p += relation.size();
    std::memcpy(p, thresholdText.data(), thresholdText.size());
    p += thresholdText.size();
    replaceText(message, text, static_cast<std::size_t>(p - text));
}

// Reports of rules that are not raised point here, so their message pointer is never null.
const std::string kNoMessage;

namespace {

std::uint32_t bitsOf(float f)
{
    // Comparing bits separates 0 from -0, whose texts differ, and lets a NaN match itself.
    std::uint32_t b = 0;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

std::uint32_t wordAt(const char* p)
{
    // memcpy allows a read at an address that is not aligned for a 32-bit word.
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Display names are a few dozen bytes: compared in place, a word at a time
// and the last word where it ends (overlapping the one before), rather than
// by a call of the C library.
inline bool sameName(std::string_view a, std::string_view b)
{
    const std::size_t n = a.size();
    if (n != b.size()) {
        return false;
    }
    const char* x = a.data();
    const char* y = b.data();
    // Shorter names go byte by byte, since n - 4 below would wrap round.
    if (n < 4) {
        for (std::size_t i = 0; i < n; ++i) {
            if (x[i] != y[i]) {
                return false;
            }
        }
        return true;
    }
    // For 10 bytes the loop compares 0-3 and 4-7, and the last word covers 6-9. For 4 bytes the
    // loop does not run and the last word is the whole name.
    for (std::size_t i = 0; i + 4 < n; i += 4) {
        if (wordAt(x + i) != wordAt(y + i)) {
            return false;
        }
    }
    return wordAt(x + n - 4) == wordAt(y + n - 4);
}

}  // namespace

void SnapshotReadings::begin(const Json::Value& snapshot, const PlacedMembers& placed)
{
    // Only the address is kept, so the snapshot must outlive the readings taken from it.
    snapshot_ = &snapshot;
    placed_ = placed;
    // A new number makes the readings kept under keys stale without touching them, so their texts
    // can be reused.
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
    // When this gives false, value and text may still be those of an earlier snapshot; check
    // numeric before using either.
    r.numeric = member != nullptr && base::json_scalar::numberOf(*member, r.value);
    if (!r.numeric) {
        return;
    }
    // Compared bit for bit: a NaN's text is kept too.
    const std::uint32_t bits = bitsOf(r.value);
    if (!r.textMade || r.textBits != bits) {
        const base::NumberText t = base::formatNumber(r.value);
        replaceText(r.text, t.text, t.size);
        r.textBits = bits;
        r.textMade = true;
    }
}

auto SnapshotReadings::ofKey(int key) -> const Reading&
{
    Reading& r = keyed_[static_cast<std::size_t>(key)];
    // Rules sharing a key share one reading per evaluation, a non-numeric result included. The key
    // must be a placed index, not kByName.
    if (r.evaluation != evaluation_) {
        read(r, placed_.members[key]);
    }
    return r;
}

auto SnapshotReadings::ofName(std::string_view name, Reading& own) -> const Reading&
{
    // Read afresh on each call, into storage the caller owns. The lookup takes both ends of the
    // name, so the view needs no terminator.
    read(own, snapshot_->find(name.data(), name.data() + name.size()));
    return own;
}

void decideThresholdTable(ThresholdTable& table, bool isUpper, SnapshotReadings& readings,
                          RuleMemos& memos, std::vector<ThresholdReport>& reports)
{
    // Memos pair with rules by position in the table's order. If a reload puts another rule at a
    // position, the comparisons of name, threshold and value below detect it.
    if (memos.size() != table.size()) {
        memos.resize(table.size());
    }
    const bool placed = readings.placed();
    const std::string_view* const names = readings.names();
    RuleMemo* next = memos.data();
    for (auto& entry : table) {
        RuleMemo& memo = *next++;
        const std::string& name = entry.first;
        ThresholdRule& rule = entry.second;
        // The key is looked up again when the array of placed names is a different one or the memo
        // belonged to another rule.
        if (placed && (memo.keyNames != names || !sameName(memo.name, name))) {
            memo.name = name;
            memo.keyNames = names;
            memo.key = readings.keyOf(name);
        }
        const SnapshotReadings::Reading& reading = placed && memo.key != SnapshotReadings::kByName
                                                       ? readings.ofKey(memo.key)
                                                       : readings.ofName(name, memo.own);
        // Without a number the raised flag stays as it was and no report is made.
        if (!reading.numeric) {
            continue;
        }
        bool& active = std::get<kRuleActive>(rule);
        const float threshold = std::get<kRuleThreshold>(rule);
        // active is a reference, so the new state goes straight into the table and is the starting
        // point of the next round.
        active = nextActive(isUpper, active, reading.value, threshold,
                            std::get<kRuleRecoverValue>(rule));
        const std::string* message = &kNoMessage;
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
        // Rules that are not raised are reported as well, with active false.
        ThresholdReport& r = reports.emplace_back();
        r.name = &name;
        r.signalId = &std::get<kRuleSignalId>(rule);
        r.valueText = &reading.text;
        r.message = message;
        r.alarmLevel = std::get<kRuleAlarmLevel>(rule);
        r.active = active;
    }
}

std::string clearValueText(const std::string& name, const Json::Value& snapshot)
{
    // find leaves the snapshot as it is, unlike the lookup in decideRuleFileChecks; a missing or
    // non-numeric member gives "".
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
        // The name is the second half of the mapped pair, not the map key, which serves for the
        // lookup. Name and id point into signals, while the template id is the report's own copy.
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
    // Ids of up to three characters come back unchanged, and those of four to eight change in one
    // place. "001002003004" becomes "001602001004".
    if (id.size() > kFourth) {
        id[kFourth] = '6';
    }
    if (id.size() > kNinth) {
        id[kNinth] = '1';
    }
    return id;
}

}  // namespace alarms
