/*
 * Simulates a three-phase meter: a model of volts, amps, power factor and energy feeds a packed
 * array of registers, on which the Modbus reads and writes work. advance() moves the clock, draws
 * new phase values and calls publish(), which turns them into register words; write() stores
 * settings and publishes again. Registers pinned by set(), pinAll() or an image keep their value
 * against publish(). One non-recursive mutex guards this state: publish() and store() expect it
 * held and must not call a method that locks.
 */
#include "tools/sim/meter_model.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tools/rtu/frame.h"

namespace velko_sim {

namespace {

using velko_rtu::kExIllegalAddress;
using velko_rtu::kExIllegalValue;
using velko_rtu::kMaxReadRegisters;
using velko_rtu::kMaxWriteRegisters;

constexpr double kPi = 3.14159265358979323846;
constexpr double kNominalVolts = 230.0;  // phase voltage of a 230/400 V supply
constexpr double kNominalHz = 50.0;
constexpr double kSecondsPerHour = 3600.0;
// At 800 counts per kWh a 16-bit counter wraps every 65536 / 800 = 81.92 kWh.
constexpr double kEnergyCountsPerKwh = 800.0;  // meter constant of the energy registers

// Register addresses the live model writes.
constexpr std::uint16_t kVoltsA = 0x0100;
constexpr std::uint16_t kAmpsA = 0x0103;
constexpr std::uint16_t kWattsA = 0x0106;
constexpr std::uint16_t kWattsTotal = 0x0109;
constexpr std::uint16_t kPfA = 0x010A;
constexpr std::uint16_t kPfTotal = 0x010D;
constexpr std::uint16_t kFrequency = 0x010E;
constexpr std::uint16_t kEnergyA = 0x010F;
constexpr std::uint16_t kEnergyTotal = 0x0112;
constexpr std::uint16_t kAlarmFlagsA =
    0x0113;  // over-V, under-V, over-I, current loss; 4 per phase
constexpr std::uint16_t kLineL12 = 0x011F;
constexpr std::uint16_t kClimate = 0x0130;    // T1, H1, T2, H2 in 0.1 degC / 0.1 %RH
// Three registers each: volts from 0x0134, amps from 0x0137, watts from 0x013A, which ends right
// before kBreakerA.
constexpr std::uint16_t kSecondSet = 0x0134;  // voltages, currents, powers again
constexpr std::uint16_t kBreakerA = 0x013D;

constexpr std::uint16_t kOverVoltage = 0x0020;
constexpr std::uint16_t kOverCurrent = 0x0021;
constexpr std::uint16_t kUnderVoltage = 0x0022;
constexpr std::uint16_t kCurrentLoss = 0x0023;
constexpr std::uint16_t kSoundSwitch = 0x0025;
constexpr std::uint16_t kLcdSwitch = 0x0026;

std::uint16_t clampWord(double v)
{
    // Written as a negation so that NaN becomes 0 as well as negative values. Too large a value
    // sticks at 65535 instead of wrapping, so counters must be wrapped before they come here.
    if (!(v > 0.0)) {
        return 0;
    }
    if (v >= 65535.0) {
        return 65535;
    }
    return static_cast<std::uint16_t>(std::lround(v));
}

bool parseNumber(const std::string& text, long& out)
{
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    // Base 0 takes the "0x" prefix as hex. A number too long for a long comes back as the type's
    // limit, which the callers' range checks refuse.
    const long v = std::strtol(text.c_str(), &end, 0);
    if (end == nullptr || *end != '\0') {
        return false;
    }
    out = v;
    return true;
}

}  // namespace

MeterModel::MeterModel(std::uint8_t slave, std::uint32_t seed) : rng_(seed)
{
    std::size_t total = 0;
    for (const auto& b : kRegisterBlocks) {
        total += b.count;
    }
    regs_.assign(total, 0);
    pinned_.assign(total, false);

    const std::pair<std::uint16_t, std::uint16_t> settings[] = {
        {0x0000, 0x0D55},                                                // model code 1
        {0x0001, 0x0102},                                                // model code 2
        {0x0002, 250},                                                   // voltage range, V
        {0x0003, 1000},                                                  // current range, 100.0 A
        {0x0004, slave},      {kOverVoltage, 264}, {kOverCurrent, 800},  // 80.0 A
        {kUnderVoltage, 176}, {kCurrentLoss, 5},                         // 0.05 A
        {kSoundSwitch, 1},    {kLcdSwitch, 0},     {0x0030, 10},         // coefficients 1.0
        {0x0031, 10},         {0x0032, 10},        {0x0040, 100},        // V
    };
    for (const auto& s : settings) {
        // Each address in the list must lie in a register block: slot() gives -1 for others, and
        // the cast would make that a huge index.
        regs_[static_cast<std::size_t>(slot(s.first))] = s.second;
    }
    // Only the energy, the last number, outlasts advance(0.0) below, which computes the other
    // three anew. 12.5 kWh starts phase A's counter at 12.5 * 800 = 10000. The settings are stored
    // before that call because publish() compares against the thresholds.
    phase_[0] = {kNominalVolts, 10.0, 0.95, 12.5};
    phase_[1] = {kNominalVolts, 8.0, 0.93, 11.25};
    phase_[2] = {kNominalVolts, 9.0, 0.96, 13.0};
    advance(0.0);
}

// Index of a register in regs_ and pinned_, where the blocks lie end to end without the gaps
// between their addresses. 0x0100 follows blocks of 2, 3, 4, 2, 3 and 1 registers, so its index is
// 15; 0x0024 is in no block and gives -1.
int MeterModel::slot(std::uint16_t reg)
{
    int base = 0;
    for (const auto& b : kRegisterBlocks) {
        if (reg >= b.first && reg < b.first + b.count) {
            return base + (reg - b.first);
        }
        base += b.count;
    }
    return -1;
}

bool MeterModel::exists(std::uint16_t reg)
{
    return slot(reg) >= 0;
}

bool MeterModel::writable(std::uint16_t reg)
{
    for (const auto& b : kRegisterBlocks) {
        if (reg >= b.first && reg < b.first + b.count) {
            return b.writable;
        }
    }
    return false;
}

// The live model's way into the registers, leaving pinned ones alone. The register must exist and
// the mutex must be held.
void MeterModel::store(std::uint16_t reg, double value)
{
    const auto i = static_cast<std::size_t>(slot(reg));
    if (!pinned_[i]) {
        regs_[i] = clampWord(value);
    }
}

void MeterModel::advance(double seconds)
{
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ += seconds;
    const double t = clock_;
    // Each call draws from rng_ in a fixed order, even for zero seconds, so the same seed repeats
    // the same values only with the same series of calls.
    std::uniform_real_distribution<double> noise(-1.0, 1.0);

    // Per phase: a slowly swinging load, a little voltage and current noise,
    // energy integrated from the active power.
    const double loadBase[3] = {10.0, 8.0, 9.0};
    const double loadSwing[3] = {2.0, 1.5, 1.0};
    const double loadPeriod[3] = {40.0, 55.0, 70.0};  // seconds
    const double voltOffset[3] = {0.4, -0.3, 0.1};
    for (int p = 0; p < 3; ++p) {
        Phase& ph = phase_[p];
        ph.volts = kNominalVolts + voltOffset[p] + 0.3 * noise(rng_);
        // Phase A swings between about 8 and 12 A over 40 s; adding p shifts the phases by one
        // radian each, so they do not peak together.
        ph.amps = loadBase[p] + loadSwing[p] * std::sin(2 * kPi * t / loadPeriod[p] + p) +
                  0.05 * noise(rng_);
        ph.powerFactor =
            std::min(1.0, 0.95 + 0.02 * std::sin(2 * kPi * t / 90.0 + p) + 0.002 * noise(rng_));
        // Watts times seconds, brought to kWh: 230 V * 10 A * 0.95 = 2185 W gives 2.185 kWh in
        // 3600 s. The load at the end of the step counts for the whole step, so long steps
        // integrate more coarsely.
        ph.energyKwh += ph.volts * ph.amps * ph.powerFactor * seconds / kSecondsPerHour / 1000.0;
    }
    frequency_ = kNominalHz + 0.02 * std::sin(2 * kPi * t / 30.0) + 0.005 * noise(rng_);
    publish();
}

void MeterModel::publish()
{
    double wattsTotal = 0.0;
    double apparentTotal = 0.0;
    double energyTotal = 0.0;
    // Reads regs_ directly because the public get() would lock the mutex the caller already holds.
    const auto get = [this](std::uint16_t reg) {
        return regs_[static_cast<std::size_t>(slot(reg))];
    };
    for (int p = 0; p < 3; ++p) {
        const Phase& ph = phase_[p];
        const auto n = static_cast<std::uint16_t>(p);
        const double watts = ph.volts * ph.amps * ph.powerFactor;
        wattsTotal += watts;
        apparentTotal += ph.volts * ph.amps;
        energyTotal += ph.energyKwh;
        store(static_cast<std::uint16_t>(kVoltsA + n), ph.volts * 100.0);
        store(static_cast<std::uint16_t>(kAmpsA + n), ph.amps * 100.0);
        store(static_cast<std::uint16_t>(kWattsA + n), watts);
        store(static_cast<std::uint16_t>(kPfA + n), ph.powerFactor * 1000.0);
        // The counter wraps like the meter's 16-bit register does.
        store(static_cast<std::uint16_t>(kEnergyA + n),
              std::fmod(std::floor(ph.energyKwh * kEnergyCountsPerKwh), 65536.0));

        // Phase B's four flags start at 0x0117. The amps are scaled to each threshold's own unit:
        // 800 means 80.0 A for over-current, 5 means 0.05 A for current loss. A value equal to its
        // threshold raises no flag.
        const auto flags = static_cast<std::uint16_t>(kAlarmFlagsA + 4 * n);
        store(flags, ph.volts > get(kOverVoltage) ? 1 : 0);
        store(static_cast<std::uint16_t>(flags + 1), ph.volts < get(kUnderVoltage) ? 1 : 0);
        store(static_cast<std::uint16_t>(flags + 2), ph.amps * 10.0 > get(kOverCurrent) ? 1 : 0);
        store(static_cast<std::uint16_t>(flags + 3), ph.amps * 100.0 < get(kCurrentLoss) ? 1 : 0);

        // Line voltage between this phase and the next, 120 degrees apart.
        const Phase& next = phase_[(p + 1) % 3];
        // Law of cosines with cos 120 = -0.5, which turns the last term positive: two phases at
        // 230 V give 398.37 V, stored as 39837. The third phase pairs with the first.
        const double line =
            std::sqrt(ph.volts * ph.volts + next.volts * next.volts + ph.volts * next.volts);
        store(static_cast<std::uint16_t>(kLineL12 + n), line * 100.0);

        store(static_cast<std::uint16_t>(kSecondSet + n), ph.volts * 100.0);
        store(static_cast<std::uint16_t>(kSecondSet + 3 + n), ph.amps * 100.0);
        store(static_cast<std::uint16_t>(kSecondSet + 6 + n), watts);
        store(static_cast<std::uint16_t>(kBreakerA + n), 1);  // closed
    }
    store(kWattsTotal, wattsTotal);
    // Total watts over total volt-amperes, so a heavily loaded phase weighs more than in a plain
    // mean; without load it is 0.
    store(kPfTotal, apparentTotal > 0 ? wattsTotal / apparentTotal * 1000.0 : 0.0);
    store(kFrequency, frequency_ * 100.0);
    // Counted from the summed kWh, not from the phase counters, so it wraps on its own and can run
    // ahead of their sum: three phases at half a count each show 0, the total 1.
    store(kEnergyTotal, std::fmod(std::floor(energyTotal * kEnergyCountsPerKwh), 65536.0));

    const double t = clock_;
    const double climate[4] = {25.0 + 1.5 * std::sin(2 * kPi * t / 300.0),
                               45.0 + 3.0 * std::sin(2 * kPi * t / 400.0),
                               28.0 + 1.0 * std::sin(2 * kPi * t / 350.0 + 1.0),
                               55.0 + 2.0 * std::sin(2 * kPi * t / 450.0 + 1.0)};
    for (std::uint16_t c = 0; c < 4; ++c) {
        store(static_cast<std::uint16_t>(kClimate + c), climate[c] * 10.0);
    }
}

void MeterModel::setCycleValues(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    cycleValues_ = on;
}

void MeterModel::setCyclePerRequest(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    cyclePerRequest_ = on;
}

// Counts only when read() does not: the two test cyclePerRequest_ in opposite ways, so a request
// is never counted twice.
void MeterModel::requested(int start)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (cycleValues_ && cyclePerRequest_ && start == 0) {
        ++cycle_;
    }
}

unsigned long MeterModel::cycle() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return cycle_;
}

std::uint8_t MeterModel::read(int start, int count, std::vector<std::uint16_t>& out)
{
    if (count < 1 || count > kMaxReadRegisters) {
        return kExIllegalValue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (cycleValues_ && !cyclePerRequest_ && start == 0) {
        ++cycle_;
    }
    out.clear();
    // Each register is looked up by itself, so a read may cross blocks that touch: start 0 with
    // count 5 is answered, while count 6 reaches 0x0005 and is refused whole. The test against
    // 0xFFFF keeps 65536 from being cast to register 0.
    for (int r = start; r < start + count; ++r) {
        const int i = r <= 0xFFFF ? slot(static_cast<std::uint16_t>(r)) : -1;
        if (i < 0) {
            out.clear();
            return kExIllegalAddress;
        }
        out.push_back(cycleValues_ ? cycleValue(cycle_, static_cast<std::uint16_t>(r))
                                   : regs_[static_cast<std::size_t>(i)]);
    }
    return 0;
}

std::uint8_t MeterModel::write(int start, const std::vector<std::uint16_t>& values)
{
    if (values.empty() || values.size() > static_cast<std::size_t>(kMaxWriteRegisters)) {
        return kExIllegalValue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The first register that fails decides the exception. Passing writable() also proves that
    // slot() will find the register in the storing loop below.
    for (std::size_t k = 0; k < values.size(); ++k) {
        const long r = start + static_cast<long>(k);
        if (r > 0xFFFF || !writable(static_cast<std::uint16_t>(r))) {
            return kExIllegalAddress;
        }
        if ((r == kSoundSwitch && values[k] > 1) || (r == kLcdSwitch && values[k] > 3)) {
            return kExIllegalValue;
        }
    }
    // All or nothing: checked above, stored here.
    for (std::size_t k = 0; k < values.size(); ++k) {
        // Stored without looking at the pin, which holds back the live model but not the master.
        regs_[static_cast<std::size_t>(
            slot(static_cast<std::uint16_t>(start + static_cast<int>(k))))] = values[k];
    }
    // The clock stands still and no noise is drawn, so the measurements come out the same and only
    // the flags can change.
    publish();  // thresholds feed the alarm flags
    return 0;
}

// Gives the stored word even while cycle values are on, unlike read().
std::uint16_t MeterModel::get(std::uint16_t reg) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const int i = slot(reg);
    if (i < 0) {
        throw std::out_of_range("register " + std::to_string(reg) + " is not in the meter's map");
    }
    return regs_[static_cast<std::size_t>(i)];
}

// Does not publish: a threshold set here reaches the alarm flags at the next advance() or write().
void MeterModel::set(std::uint16_t reg, std::uint16_t value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const int i = slot(reg);
    if (i < 0) {
        throw std::out_of_range("register " + std::to_string(reg) + " is not in the meter's map");
    }
    regs_[static_cast<std::size_t>(i)] = value;
    pinned_[static_cast<std::size_t>(i)] = true;
}

void MeterModel::pinAll()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::fill(pinned_.begin(), pinned_.end(), true);
}

void MeterModel::loadImage(const std::string& path)
{
    std::ifstream in(path);
    if (!in) {
        throw ImageError(path + ": cannot open register image");
    }
    loadImage(in, path);
}

// Reads the whole image before setting anything, so an error on any line leaves the registers and
// pins as they were.
void MeterModel::loadImage(std::istream& in, const std::string& name)
{
    std::vector<std::pair<std::uint16_t, std::uint16_t>> entries;
    std::string line;
    for (int lineNo = 1; std::getline(in, line); ++lineNo) {
        const auto hash = line.find('#');
        if (hash != std::string::npos) {
            line.erase(hash);
        }
        // Makes "0x0020=250" and "0x0020 250" the same two fields.
        std::replace(line.begin(), line.end(), '=', ' ');
        std::istringstream fields(line);
        std::string regText;
        std::string valueText;
        std::string extra;
        // Blank lines and lines with only a comment are skipped but still counted, so the line
        // number in an error stays right.
        if (!(fields >> regText)) {
            continue;
        }
        const std::string where = name + ":" + std::to_string(lineNo) + ": ";
        if (!(fields >> valueText) || (fields >> extra)) {
            throw ImageError(where + "expected REGISTER VALUE");
        }
        long reg = 0;
        long value = 0;
        if (!parseNumber(regText, reg) || reg < 0 || reg > 0xFFFF) {
            throw ImageError(where + "bad register \"" + regText + "\"");
        }
        // Looked up only after the range check, since the cast would turn 65536 into register 0.
        if (!exists(static_cast<std::uint16_t>(reg))) {
            throw ImageError(where + "register " + regText + " is not in the meter's map");
        }
        if (!parseNumber(valueText, value) || value < 0 || value > 0xFFFF) {
            throw ImageError(where + "bad value \"" + valueText + "\" (0 to 65535)");
        }
        entries.emplace_back(static_cast<std::uint16_t>(reg), static_cast<std::uint16_t>(value));
    }
    // getline ends the loop at the end of the input and on a read failure alike; bad() tells a
    // failure apart, so half an image is not taken for a whole one.
    if (in.bad()) {
        throw ImageError(name + ": read error");
    }
    // Applied in file order, so the last line for a register wins. set() locks for each entry by
    // itself, so a reader on another thread may see the image partly applied.
    for (const auto& e : entries) {
        set(e.first, e.second);
    }
}

}  // namespace velko_sim
