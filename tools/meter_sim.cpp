// meter-sim: simulated three-phase meters as Modbus-RTU slaves on one line, a
// pseudo-terminal (its path is printed on standard output) or a serial device,
// or behind a simulated gateway on TCP ports (Modbus TCP, RTU over TCP).
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <algorithm>
#include <iostream>
#include <memory>

#include "tools/common/cli.h"
#include "tools/sim/meter_model.h"
#include "tools/sim/sim_server.h"

namespace {

// Turns the command line into an Options record, builds one MeterModel per slave address and
// serves them through one SimServer until SIGINT or SIGTERM arrives. The option callbacks fill the
// record, and checks that span several options wait until parsing is over, before a model or the
// server exists. The order in main matters: the signals are blocked first, then come the models,
// the server, its faults and rates, its faces, and last start(). Standard output carries the help
// text or the port paths, while errors and progress go to stderr.
const char kHead[] =
    "usage: meter-sim [options]\n"
    "Serves the meter's registers as a Modbus-RTU slave until SIGINT or SIGTERM.\n"
    "Without --device, --tcp or --rtu-tcp it creates a pseudo-terminal and prints\n"
    "its path on stdout. A TCP port is printed as velko-host's port text for it,\n"
    "tcp://127.0.0.1:1502 or rtu+tcp://127.0.0.1:4001, one line each.\n";

// Filled by the callbacks of declareOptions, completed by settleSlaves and only read after that.
// The lists keep the order of the command line. Values the server needs go straight into `sim`,
// which main hands on whole.
struct Options {
    velko_sim::SimSettings sim;
    std::string device;
    std::vector<std::pair<velko_sim::Framing, std::string>> listen;  // TCP faces
    std::vector<std::uint8_t> slaves;                                // one meter each
    std::vector<std::pair<int, std::string>> images;                 // slave (0: every one), file
    std::vector<std::pair<velko_sim::Fault, unsigned long>> faults;  // 0: next applicable
    std::vector<std::pair<velko_sim::Fault, double>> rates;
    std::vector<std::pair<velko_sim::Fault, double>> writeRates;
    bool cycleValues = false;
    bool cyclePerRequest = false;
    bool verbose = false;
    bool help = false;
};

// Fault::None doubles as the parser's answer for an unknown word, so it is turned into a usage
// error here and callers never get it. `what` is the option's name, which starts the message.
velko_sim::Fault faultKind(const std::string& text, const std::string& what)
{
    const auto f = velko_sim::parseFault(text);
    if (f == velko_sim::Fault::None) {
        throw velko_common::UsageError(what + ": unknown fault \"" + text +
                                       "\" (no-reply, bad-crc, exception, wrong-echo, slow)");
    }
    return f;
}

// Declares meter-sim's options on `opts`, each filling in `o`.
void declareOptions(velko_common::OptionParser& opts, Options& o)
{
    using velko_common::parseInteger;
    // The callbacks hold `o` by reference, so it must outlive every call the parser makes to them;
    // main declares its Options before the parser for that.
    opts.option("--device", "PATH", "serve on this serial device instead",
                [&o](const std::string& v) { o.device = v; });
    opts.option("--tcp", "HOST:PORT",
                "serve Modbus TCP there (unit id = slave), as a gateway;\n"
                "port 0 takes any free port",
                [&o](const std::string& v) { o.listen.emplace_back(velko_sim::Framing::Mbap, v); });
    opts.option("--rtu-tcp", "HOST:PORT",
                "serve RTU frames over TCP there, as a transparent gateway",
                [&o](const std::string& v) { o.listen.emplace_back(velko_sim::Framing::Rtu, v); });
    opts.option("--slave", "N[,N...]",
                "slave addresses, 1-247, one meter each (default 1);\n"
                "frames for other addresses are passed over",
                [&o](const std::string& v) {
                    // Starting from an empty list makes a later --slave replace an earlier one
                    // instead of adding to it.
                    o.slaves.clear();
                    std::size_t from = 0;
                    while (true) {
                        const auto comma = v.find(',', from);
                        // The range 1 to 247 makes the cast to eight bits lossless. For "1,12" the
                        // first pass takes "1" and moves `from` to 2; the second finds no comma,
                        // and the huge length npos - from makes substr take the rest, "12".
                        const auto slave = static_cast<std::uint8_t>(
                            parseInteger(v.substr(from, comma - from), 1, 247, "--slave"));
                        // Each entry becomes a meter of its own, so a repeated address would put
                        // two meters on one slave number.
                        if (std::find(o.slaves.begin(), o.slaves.end(), slave) != o.slaves.end()) {
                            throw velko_common::UsageError(
                                "--slave: slave " + std::to_string(slave) + " is given twice");
                        }
                        o.slaves.push_back(slave);
                        if (comma == std::string::npos) {
                            break;
                        }
                        // After a trailing comma `from` equals the text's length, which substr
                        // still accepts; parseInteger is then given an empty piece.
                        from = comma + 1;
                    }
                });
    opts.integer("--baud", "N", "line speed (default 9600)", 300, 1000000, o.sim.baud);
    opts.option("--parity", "N|E|O", "parity (default N)", [&o](const std::string& v) {
        o.sim.parity = velko_common::parseParity(v, "--parity");
    });
    opts.integer("--stop-bits", "1|2", "stop bits (default 1)", 1, 2, o.sim.stopBits);
    opts.integer("--data-bits", "7|8", "data bits (default 8)", 7, 8, o.sim.dataBits);
    opts.flag("--line-timing",
              "pace every reply at the line speed, each character its\n"
              "start, data, parity (if any) and stop bits\n"
              "(for the pseudo-terminal, where bytes take no time)",
              [&o] { o.sim.lineTiming = true; });
    opts.option(
        "--image", "[N=]FILE",
        "load a register image (REGISTER VALUE per line) into\n"
        "every meter, or into slave N's; those registers keep\n"
        "their values",
        [&o](const std::string& v) {
            // The text before '=' counts as a slave only when it is all digits: the first
            // non-digit must be that '=' itself. "3=a.txt" is file a.txt for slave 3, while
            // "run=2.txt" is a file name for every meter. A file really called "3=a.txt" can be
            // given as "./3=a.txt".
            const auto eq = v.find('=');
            const bool named =
                eq != std::string::npos && eq > 0 && v.find_first_not_of("0123456789") == eq;
            o.images.emplace_back(
                named ? static_cast<int>(parseInteger(v.substr(0, eq), 1, 247, "--image")) : 0,
                named ? v.substr(eq + 1) : v);
        });
    opts.option("--fault", "KIND[@N]",
                "one fault, on the next request it applies to or on request N",
                [&o](const std::string& v) {
                    const auto at = v.find('@');
                    const auto kind = faultKind(v.substr(0, at), "--fault");
                    // 0 stands for "the next request it applies to" and cannot be typed, since the
                    // accepted range starts at 1. "slow@5" gives 5, plain "slow" gives 0.
                    const unsigned long n = at == std::string::npos
                                                ? 0
                                                : static_cast<unsigned long>(parseInteger(
                                                      v.substr(at + 1), 1, 1000000000, "--fault"));
                    o.faults.emplace_back(kind, n);
                });
    // Shared by both rate options, with `opt` naming the one at fault in messages. "slow=0.25"
    // splits at the first '=' into the kind and 0.25.
    const auto rate = [](const std::string& opt, const std::string& v) {
        const auto eq = v.find('=');
        if (eq == std::string::npos) {
            throw velko_common::UsageError(opt + ": expected KIND=PROBABILITY");
        }
        return std::make_pair(faultKind(v.substr(0, eq), opt),
                              velko_common::parseFraction(v.substr(eq + 1), opt));
    };
    // `rate` is captured by copy because it is a local of this function and is gone by the time
    // the parser runs the callback.
    opts.option("--fault-rate", "KIND=P", "a fault on every request with probability P",
                [&o, rate](const std::string& v) { o.rates.push_back(rate("--fault-rate", v)); });
    opts.option("--write-fault-rate", "KIND=P",
                "a fault on every write with probability P\n"
                "KIND: no-reply, bad-crc, exception, wrong-echo, slow,\n"
                "wrong-tid (another transaction id, Modbus TCP only);\n"
                "over Modbus TCP a bad CRC is the gateway's exception 11",
                [&o, rate](const std::string& v) {
                    o.writeRates.push_back(rate("--write-fault-rate", v));
                });
    opts.flag("--cycle-values",
              "every register read holds (cycle + register) mod 65536,\n"
              "the cycle counting reads of register 0 from 1: a record\n"
              "mixing two polling rounds shows",
              [&o] { o.cycleValues = true; });
    opts.flag("--cycle-per-request",
              "with --cycle-values: the cycle counts every request of\n"
              "register 0, answered or not, so that a record holding an\n"
              "answer given for an earlier request shows too",
              [&o] { o.cyclePerRequest = true; });
    opts.integer("--slow-ms", "MS", "delay of a slow reply (default 1500)", 0, 600000,
                 o.sim.slowMs);
    opts.integer("--idle-close", "MS",
                 "close a TCP client that sent nothing for MS ms,\n"
                 "as gateways do (default: never)",
                 1, 86400000, o.sim.idleCloseMs);
    opts.integer("--max-clients", "N",
                 "TCP clients served at once (default 16); one more\n"
                 "is closed at once, as by a one-client gateway",
                 1, 1024, o.sim.maxClients);
    opts.integer("--seed", "N", "seed of the noise and the fault rates (default 1)", 0,
                 4294967295LL, o.sim.seed);
    opts.flag("--verbose", "log every request on stderr", [&o] { o.verbose = true; });
    opts.flag("--help", "this text", [&o] { o.help = true; });
}

// The slaves once every option is in: slave 1 unless named, and every
// image's slave among them.
void settleSlaves(Options& o)
{
    // The default goes in before the images are checked, so "--image 1=FILE" works without
    // --slave.
    if (o.slaves.empty()) {
        o.slaves.push_back(1);
    }
    for (const auto& image : o.images) {
        // 0 means every meter and needs no match. An image for a slave that is not served would
        // otherwise be skipped without a word by main's loading loop.
        if (image.first != 0 &&
            std::find(o.slaves.begin(), o.slaves.end(), image.first) == o.slaves.end()) {
            throw velko_common::UsageError("--image: slave " + std::to_string(image.first) +
                                           " is not one of --slave");
        }
    }
    // Must name the same meter as models.front() in main, which is the one given to the server's
    // constructor.
    o.sim.slave = o.slaves.front();
}

// to_string widens each byte to int, so addresses come out as numbers, not characters: 1 and 12
// give "1,12".
std::string joined(const std::vector<std::uint8_t>& slaves)
{
    std::string t;
    for (auto s : slaves) {
        t += (t.empty() ? "" : ",") + std::to_string(s);
    }
    return t;
}

}  // namespace

int main(int argc, char** argv)
{
    Options opts;
    velko_common::OptionParser parser("meter-sim", kHead);
    declareOptions(parser, opts);
    try {
        parser.parse(argc, argv);
        settleSlaves(opts);
        // Checked after parsing because the two flags may come in either order.
        if (opts.cyclePerRequest && !opts.cycleValues) {
            throw velko_common::UsageError("--cycle-per-request goes with --cycle-values");
        }
    } catch (const velko_common::UsageError& e) {
        std::cerr << "meter-sim: " << e.what() << '\n';
        return velko_common::kExitUsage;
    }
    // Looked at only after the checks above, so a usage error wins over --help.
    if (opts.help) {
        std::cout << parser.help();
        return 0;
    }

    // Signals are taken by sigwait below; every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Must come before anything that may start a thread: a thread with these signals unblocked
    // could take one with its default action, ending the process without stop(). A signal that
    // arrives during the set-up stays pending until sigwait picks it up.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        // One meter per slave address, each with its own register image.
        std::vector<std::unique_ptr<velko_sim::MeterModel>> models;
        // models[i] belongs to opts.slaves[i], which the addSlave loop relies on. The pointers
        // keep each meter at a fixed address while the vector grows, and since the vector is
        // declared before the server, the meters are destroyed after it.
        for (const auto slave : opts.slaves) {
            models.push_back(std::make_unique<velko_sim::MeterModel>(slave, opts.sim.seed));
            for (const auto& image : opts.images) {
                if (image.first != 0 && image.first != slave) {
                    continue;
                }
                // Caught here rather than by the outer handler so that a bad image ends with the
                // usage status instead of 1.
                try {
                    models.back()->loadImage(image.second);
                } catch (const velko_sim::ImageError& e) {
                    std::cerr << "meter-sim: " << e.what() << '\n';
                    return velko_common::kExitUsage;
                }
            }
            models.back()->setCycleValues(opts.cycleValues);
            models.back()->setCyclePerRequest(opts.cyclePerRequest);
        }
        velko_sim::SimServer server(*models.front(), opts.sim);
        // Starts at 1 because the first meter went in through the constructor.
        for (std::size_t i = 1; i < models.size(); ++i) {
            server.addSlave(opts.slaves[i], *models[i]);
        }
        if (opts.verbose) {
            server.setLog([](const std::string& line) {
                std::fprintf(stderr, "meter-sim: %s\n", line.c_str());
            });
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
        // A device and TCP faces can be served together; the pseudo-terminal is made only when
        // neither was asked for. `faces` gathers them all for the summary line.
        std::string faces;
        if (!opts.device.empty()) {
            server.openDevice(opts.device);
            faces = opts.device;
        } else if (opts.listen.empty()) {
            // endl flushes, so a program reading the path through a pipe gets it before this
            // process blocks in sigwait.
            std::cout << server.openPty() << std::endl;
            faces = server.path();
        }
        for (const auto& face : opts.listen) {
            // Prints what listen() returns rather than the option's own text, since a client
            // cannot connect to a requested port 0.
            const std::string text =
                std::string(face.first == velko_sim::Framing::Mbap ? "tcp://" : "rtu+tcp://") +
                server.listen(face.second, face.first);
            std::cout << text << std::endl;
            faces += (faces.empty() ? "" : ", ") + text;
        }
        std::fprintf(stderr, "meter-sim: slave%s %s on %s, %d baud%s\n",
                     opts.slaves.size() > 1 ? "s" : "", joined(opts.slaves).c_str(),
                     faces.c_str(), opts.sim.baud,
                     opts.sim.lineTiming ? ", replies paced at line speed" : "");
        server.start();
        int sig = 0;
        sigwait(&stopSignals, &sig);
        // Stopped before the counters are read, so the totals are taken at the end of the run.
        server.stop();
        std::fprintf(stderr, "meter-sim: stopped after %lu requests\n", server.requests());
        // The kinds are written out by hand: a new one must be added here too, or its count is not
        // reported.
        for (const auto f :
             {velko_sim::Fault::NoReply, velko_sim::Fault::BadCrc, velko_sim::Fault::Exception,
              velko_sim::Fault::WrongEcho, velko_sim::Fault::Slow,
              velko_sim::Fault::WrongTransaction}) {
            if (server.injected(f) > 0) {
                std::fprintf(stderr, "meter-sim: %lu %s faults injected\n", server.injected(f),
                             velko_sim::faultName(f));
            }
        }
    } catch (const std::exception& e) {
        // Any other failure, in the set-up or the run, ends with status 1, apart from the usage
        // status.
        std::cerr << "meter-sim: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
