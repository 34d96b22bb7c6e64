#include "tools/config/json_file.h"

#include <json/reader.h>
#include <openssl/sha.h>

#include <memory>
#include <sstream>

#include "tools/common/cli.h"
#include "tools/common/setting_file.h"

namespace velko_config {

using velko_common::UsageError;

namespace {

// Site and setting files are a few kilobytes; anything past this is not one.
constexpr std::size_t kMaxJsonFileBytes = 4 * 1024 * 1024;

}  // namespace

std::string sha256Hex(const std::string& bytes)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * sizeof digest);
    for (unsigned char b : digest) {
        out += kHex[b >> 4];
        out += kHex[b & 0x0f];
    }
    return out;
}

Json::Value readJsonFile(const std::string& path, const std::string& what, std::string* sha256)
{
    const std::string text = velko_common::readSettingFile(path, what, kMaxJsonFileBytes);
    if (sha256 != nullptr) {
        *sha256 = sha256Hex(text);
    }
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
