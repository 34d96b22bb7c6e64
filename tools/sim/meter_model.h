// The simulated three-phase meter's register map: the seven blocks the driver
// polls, with live, plausible measurements and writable settings.
#pragma once

#include <cstdint>
#include <istream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace velko_sim {

struct RegisterBlock {
    std::uint16_t first;
    std::uint16_t count;
    bool writable;  // settings the master may write; measurements are read-only
};

// The meter's holding registers, block by block. Reads or writes that touch
// an address outside these blocks get an illegal-address exception.
constexpr RegisterBlock kRegisterBlocks[] = {
    {0x0000, 2, false},  // model codes 1 and 2
    {0x0002, 3, true},   // voltage range, current range (0.1 A), device address
    {0x0020, 4,
     true},  // over-voltage (V), over-current (0.1 A), under-voltage (V), current-loss (0.01 A)
    {0x0025, 2, true},    // sound alarm switch 0..1, LCD display switch 0..3
    {0x0030, 3, true},    // adjustment coefficients (0.1)
    {0x0040, 1, true},    // breaker-detection judgement voltage (V)
    {0x0100, 34, false},  // main measurements
    {0x0130, 16, false},  // temperature/humidity channels, second phase set, breaker states
};

class ImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class MeterModel {
public:
    explicit MeterModel(std::uint8_t slave = 1, std::uint32_t seed = 1);

    static bool exists(std::uint16_t reg);
    static bool writable(std::uint16_t reg);

    // Moves the live measurements on by `seconds` of meter time.
    void advance(double seconds);

    // Cycle values: every register read during one cycle holds
    // cycleValue(cycle, register), and a read that starts at register 0 (the
    // first block of a polling round) begins the next cycle, numbered from 1.
    // A record that mixes blocks of two cycles no longer fits one number.
    // Writes are still checked and stored but do not show in reads.
    void setCycleValues(bool on);
    // With cycle values: the cycle counts every read request of register 0
    // the meter hears (requested()), answered or not, instead of the reads
    // it answers. A row that holds an answer given for an earlier request
    // then shows, even when the request it was taken for got none.
    void setCyclePerRequest(bool on);
    // A read request heard, before any fault decides whether it is answered.
    void requested(int start);
    unsigned long cycle() const;
    static std::uint16_t cycleValue(unsigned long cycle, std::uint16_t reg)
    {
        return static_cast<std::uint16_t>((cycle + reg) & 0xFFFFu);
    }

    // Modbus reads and writes: 0 on success, else the exception code to send.
    std::uint8_t read(int start, int count, std::vector<std::uint16_t>& out);
    std::uint8_t write(int start, const std::vector<std::uint16_t>& values);

    std::uint16_t get(std::uint16_t reg) const;
    // Sets a register and pins it: the live model no longer changes it.
    void set(std::uint16_t reg, std::uint16_t value);
    void pinAll();

    // A register image: one "REG VALUE" or "REG=VALUE" per line, decimal or
    // 0x-hex, '#' starts a comment. Every register named is set and pinned.
    void loadImage(const std::string& path);
    void loadImage(std::istream& in, const std::string& name);

private:
    struct Phase {
        double volts;
        double amps;
        double powerFactor;
        double energyKwh;
    };
    static int slot(std::uint16_t reg);
    void store(std::uint16_t reg, double value);
    void publish();

    mutable std::mutex mutex_;
    std::vector<std::uint16_t> regs_;
    std::vector<bool> pinned_;
    std::mt19937 rng_;
    double clock_ = 0.0;  // meter time, seconds
    Phase phase_[3];
    double frequency_ = 50.0;
    bool cycleValues_ = false;
    bool cyclePerRequest_ = false;
    unsigned long cycle_ = 0;
};

}  // namespace velko_sim
