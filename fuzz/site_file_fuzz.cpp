// velko-host's command line and site file from the fuzz input, through the
// same parseCommandLine the program runs. The input is three parts split at
// NUL bytes: the command-line words, one a line; the site file, site.json;
// and a setting file, setting.json. A word "@" stands for "--config
// site.json" so that the fuzzer reaches the site file without spelling it.
//
// The only way out of a bad input is a UsageError with a one-line message
// (exit 2 in velko-host); any other exception or a crash is a finding. What
// the parser accepts must be a configuration the runner can take: devices
// with their settings in range, data ids unique, slaves unique on a line.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tools/config/command_line.h"

namespace {

// The two files live in a directory of our own; the words "site.json" and
// "setting.json" name them. A word with a path in it is not tried: a FIFO or
// a terminal would block, and a large file only costs time.
const std::string& workDir()
{
    static const std::string dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string name =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/velko-site-fuzz-XXXXXX";
        if (mkdtemp(name.data()) == nullptr) {
            std::perror("site file fuzz: work directory");
            std::abort();
        }
        return name;
    }();
    static const bool removedAtExit = [] {
        std::atexit([] {
            std::remove((dir + "/site.json").c_str());
            std::remove((dir + "/setting.json").c_str());
            rmdir(dir.c_str());
        });
        return true;
    }();
    (void)removedAtExit;
    return dir;
}

std::vector<std::string> splitAt(const std::string& text, char sep, std::size_t most)
{
    std::vector<std::string> parts;
    std::size_t from = 0;
    while (parts.size() + 1 < most) {
        const auto at = text.find(sep, from);
        if (at == std::string::npos) {
            break;
        }
        parts.push_back(text.substr(from, at - from));
        from = at + 1;
    }
    parts.push_back(text.substr(from));
    return parts;
}

void writeFile(const std::string& name, const std::string& text)
{
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << text;
}

void checkAccepted(const velko_config::HostConfig& cl)
{
    if (cl.help) {
        return;
    }
    FUZZ_CHECK(cl.source != velko_config::Source::None);
    FUZZ_CHECK(!cl.run.devices.empty());
    FUZZ_CHECK(!cl.run.historyPath.empty());
    FUZZ_CHECK(cl.run.historyKeep >= 1);
    std::set<std::uint32_t> ids;
    std::set<std::pair<std::string, int>> slaves;
    for (const auto& d : cl.run.devices) {
        FUZZ_CHECK(ids.insert(d.dataId).second);
        FUZZ_CHECK(d.slave >= 1 && d.slave <= 247);
        FUZZ_CHECK(slaves.insert({d.line.port, d.slave}).second);
        FUZZ_CHECK(d.line.baud >= 300 && d.line.baud <= 1000000);
        FUZZ_CHECK(d.line.dataBits == 7 || d.line.dataBits == 8);
        FUZZ_CHECK(d.line.stopBits == 1 || d.line.stopBits == 2);
        FUZZ_CHECK(d.line.parity == 'N' || d.line.parity == 'E' || d.line.parity == 'O');
        FUZZ_CHECK(d.timeoutMs >= 1 && d.intervalMs >= 1);
        FUZZ_CHECK(d.setting.isObject());
        if (cl.source != velko_config::Source::Simulate) {
            FUZZ_CHECK(!d.line.port.empty());
        }
    }
    if (cl.run.write) {
        FUZZ_CHECK(!cl.run.write->values.empty() && cl.run.write->values.size() <= 123);
        FUZZ_CHECK(static_cast<std::size_t>(cl.run.write->reg) + cl.run.write->values.size() <=
                   65536);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<std::string> parts =
        splitAt(std::string(reinterpret_cast<const char*>(data), size), '\0', 3);
    std::vector<std::string> words{"velko-host"};
    for (const auto& w : splitAt(parts[0], '\n', parts[0].size() + 1)) {
        if (w.find('/') != std::string::npos || w.find("..") != std::string::npos) {
            return 0;
        }
        if (w == "@") {
            words.push_back("--config");
            words.push_back(workDir() + "/site.json");
        } else if (w == "site.json" || w == "setting.json") {
            words.push_back(workDir() + "/" + w);
        } else if (!w.empty()) {
            words.push_back(w);
        }
    }
    writeFile(workDir() + "/site.json", parts.size() > 1 ? parts[1] : "");
    writeFile(workDir() + "/setting.json", parts.size() > 2 ? parts[2] : "");

    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    try {
        checkAccepted(velko_config::parseCommandLine(static_cast<int>(argv.size()), argv.data()));
    } catch (const velko_common::UsageError& e) {
        const std::string message = e.what();
        FUZZ_CHECK(!message.empty());
        FUZZ_CHECK(message.find('\n') == std::string::npos);
    }
    return 0;
}
