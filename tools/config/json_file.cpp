#include "tools/config/json_file.h"

#include <fcntl.h>
#include <json/reader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>

#include "tools/common/cli.h"

namespace velko_config {

using velko_common::UsageError;

namespace {

// Site and setting files are a few kilobytes; anything past this is not one
// (a device node such as /dev/zero would otherwise be read until memory ends).
constexpr std::size_t kMaxJsonFileBytes = 4 * 1024 * 1024;

// The whole file as text, refused when it cannot be read or is too large.
std::string readSmallFile(const std::string& path, const std::string& what)
{
    const std::string file = what + " " + path;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        throw UsageError(file + ": cannot be opened: " + std::strerror(errno));
    }
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        throw UsageError(file + ": is a directory");
    }
    std::string text;
    char buf[65536];
    while (true) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const std::string why = std::strerror(errno);
            close(fd);
            throw UsageError(file + ": cannot be read: " + why);
        }
        if (n == 0) {
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kMaxJsonFileBytes) {
            close(fd);
            throw UsageError(file + ": larger than " + std::to_string(kMaxJsonFileBytes >> 20) +
                             " MiB, not a site or setting file");
        }
    }
    close(fd);
    return text;
}

}  // namespace

Json::Value readJsonFile(const std::string& path, const std::string& what)
{
    const std::string text = readSmallFile(path, what);
    Json::CharReaderBuilder builder;
    builder["rejectDupKeys"] = true;
    builder["allowComments"] = true;
    builder["failIfExtra"] = true;  // "{...} xyz" is not one JSON document
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    bool parsed = false;
    try {
        parsed = reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const Json::Exception& e) {
        // The reader throws instead of failing on nesting past its depth limit.
        errors = e.what();
    }
    if (!parsed) {
        // jsoncpp reports "* Line 3, Column 5\n  message\n": keep it on one line.
        std::string oneLine;
        std::istringstream lines(errors);
        for (std::string l; std::getline(lines, l);) {
            const auto first = l.find_first_not_of(" *");
            if (first == std::string::npos) {
                continue;
            }
            if (!oneLine.empty()) {
                oneLine += ": ";
            }
            oneLine += l.substr(first);
        }
        throw UsageError(what + " " + path + ": not valid JSON: " + oneLine);
    }
    return root;
}

}  // namespace velko_config
