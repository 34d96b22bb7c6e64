// meter-sim: the simulated three-phase meter as a Modbus-RTU slave on a
// pseudo-terminal (its path is printed on standard output) or a serial device.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <iostream>

#include "tools/common/cli.h"
#include "tools/sim/meter_model.h"
#include "tools/sim/sim_server.h"

namespace {

const char kHead[] =
    "usage: meter-sim [options]\n"
    "Serves the meter's registers as a Modbus-RTU slave until SIGINT or SIGTERM.\n"
    "Without --device it creates a pseudo-terminal and prints its path on stdout.\n";

struct Options {
    velko_sim::SimSettings sim;
    std::string device;
    std::string image;
    std::vector<std::pair<velko_sim::Fault, unsigned long>> faults;  // 0: next applicable
    std::vector<std::pair<velko_sim::Fault, double>> rates;
    std::vector<std::pair<velko_sim::Fault, double>> writeRates;
    bool cycleValues = false;
    bool verbose = false;
    bool help = false;
};

velko_sim::Fault faultKind(const std::string& text, const std::string& what)
{
    const auto f = velko_sim::parseFault(text);
    if (f == velko_sim::Fault::None) {
        throw velko_cli::UsageError(what + ": unknown fault \"" + text +
                                    "\" (no-reply, bad-crc, exception, wrong-echo, slow)");
    }
    return f;
}

// Declares meter-sim's options on `opts`, each filling in `o`.
void declareOptions(velko_cli::OptionParser& opts, Options& o)
{
    using velko_cli::parseInteger;
    opts.option("--device", "PATH", "serve on this serial device instead",
                [&o](const std::string& v) { o.device = v; });
    opts.option("--slave", "N", "slave address, 1-247 (default 1)", [&o](const std::string& v) {
        o.sim.slave = static_cast<std::uint8_t>(parseInteger(v, 1, 247, "--slave"));
    });
    opts.integer("--baud", "N", "line speed (default 9600)", 300, 1000000, o.sim.baud);
    opts.option("--parity", "N|E|O", "parity (default N)", [&o](const std::string& v) {
        o.sim.parity = velko_cli::parseParity(v, "--parity");
    });
    opts.integer("--stop-bits", "1|2", "stop bits (default 1)", 1, 2, o.sim.stopBits);
    opts.flag("--line-timing",
              "pace every reply at the line speed, 11 bits a character\n"
              "(for the pseudo-terminal, where bytes take no time)",
              [&o] { o.sim.lineTiming = true; });
    opts.option("--image", "FILE",
                "load a register image (REGISTER VALUE per line); those\n"
                "registers keep their values",
                [&o](const std::string& v) { o.image = v; });
    opts.option("--fault", "KIND[@N]",
                "one fault, on the next request it applies to or on request N",
                [&o](const std::string& v) {
                    const auto at = v.find('@');
                    const auto kind = faultKind(v.substr(0, at), "--fault");
                    const unsigned long n = at == std::string::npos
                                                ? 0
                                                : static_cast<unsigned long>(parseInteger(
                                                      v.substr(at + 1), 1, 1000000000, "--fault"));
                    o.faults.emplace_back(kind, n);
                });
    const auto rate = [](const std::string& opt, const std::string& v) {
        const auto eq = v.find('=');
        if (eq == std::string::npos) {
            throw velko_cli::UsageError(opt + ": expected KIND=PROBABILITY");
        }
        return std::make_pair(faultKind(v.substr(0, eq), opt),
                              velko_cli::parseFraction(v.substr(eq + 1), opt));
    };
    opts.option("--fault-rate", "KIND=P", "a fault on every request with probability P",
                [&o, rate](const std::string& v) { o.rates.push_back(rate("--fault-rate", v)); });
    opts.option("--write-fault-rate", "KIND=P",
                "a fault on every write with probability P\n"
                "KIND: no-reply, bad-crc, exception, wrong-echo, slow",
                [&o, rate](const std::string& v) {
                    o.writeRates.push_back(rate("--write-fault-rate", v));
                });
    opts.flag("--cycle-values",
              "every register read holds (cycle + register) mod 65536,\n"
              "the cycle counting reads of register 0 from 1: a record\n"
              "mixing two polling rounds shows",
              [&o] { o.cycleValues = true; });
    opts.integer("--slow-ms", "MS", "delay of a slow reply (default 1500)", 0, 600000,
                 o.sim.slowMs);
    opts.integer("--seed", "N", "seed of the noise and the fault rates (default 1)", 0,
                 4294967295LL, o.sim.seed);
    opts.flag("--verbose", "log every request on stderr", [&o] { o.verbose = true; });
    opts.flag("--help", "this text", [&o] { o.help = true; });
}

}  // namespace

int main(int argc, char** argv)
{
    Options opts;
    velko_cli::OptionParser parser("meter-sim", kHead);
    declareOptions(parser, opts);
    try {
        parser.parse(argc, argv);
    } catch (const velko_cli::UsageError& e) {
        std::cerr << "meter-sim: " << e.what() << '\n';
        return velko_cli::kExitUsage;
    }
    if (opts.help) {
        std::cout << parser.help();
        return 0;
    }

    // Signals are taken by sigwait below; every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        velko_sim::MeterModel model(opts.sim.slave, opts.sim.seed);
        if (!opts.image.empty()) {
            try {
                model.loadImage(opts.image);
            } catch (const velko_sim::ImageError& e) {
                std::cerr << "meter-sim: " << e.what() << '\n';
                return velko_cli::kExitUsage;
            }
        }
        velko_sim::SimServer server(model, opts.sim);
        if (opts.verbose) {
            server.log = [](const std::string& line) {
                std::fprintf(stderr, "meter-sim: %s\n", line.c_str());
            };
        }
        for (const auto& f : opts.faults) {
            if (f.second == 0) {
                server.failNext(f.first);
            } else {
                server.failAt(f.first, f.second);
            }
        }
        for (const auto& r : opts.rates) {
            server.setFaultRate(r.first, r.second);
        }
        for (const auto& r : opts.writeRates) {
            server.setWriteFaultRate(r.first, r.second);
        }
        model.setCycleValues(opts.cycleValues);
        if (opts.device.empty()) {
            std::cout << server.openPty() << std::endl;
        } else {
            server.openDevice(opts.device);
        }
        std::fprintf(stderr, "meter-sim: slave %d on %s, %d baud%s\n", opts.sim.slave,
                     server.path().c_str(), opts.sim.baud,
                     opts.sim.lineTiming ? ", replies paced at line speed" : "");
        server.start();
        int sig = 0;
        sigwait(&stopSignals, &sig);
        server.stop();
        std::fprintf(stderr, "meter-sim: stopped after %lu requests\n", server.requests());
        for (const auto f :
             {velko_sim::Fault::NoReply, velko_sim::Fault::BadCrc, velko_sim::Fault::Exception,
              velko_sim::Fault::WrongEcho, velko_sim::Fault::Slow}) {
            if (server.injected(f) > 0) {
                std::fprintf(stderr, "meter-sim: %lu %s faults injected\n", server.injected(f),
                             velko_sim::faultName(f));
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "meter-sim: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
