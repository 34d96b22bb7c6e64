/*
 * Checks parsed JSON values and hands them back as plain C++ types, or throws on the first one
 * that does not fit. The path check builds on the text check, so an empty path fails there first.
 */
#include "tools/common/json_checks.h"

#include "tools/common/cli.h"

namespace velko_common {

void checkKeys(const Json::Value& obj, const std::set<std::string>& known, const std::string& where)
{
    // A null value has no member names and passes; jsoncpp throws its own error for other
    // non-objects.
    for (const auto& name : obj.getMemberNames()) {
        if (known.count(name) == 0) {
            throw UsageError(where + ": unknown key \"" + name + "\"");
        }
    }
}

std::string jsonText(const Json::Value& v, const std::string& where)
{
    if (!v.isString() || v.asString().empty()) {
        throw UsageError(where + ": expected a non-empty text");
    }
    return v.asString();
}

std::string jsonPath(const Json::Value& v, const std::string& where)
{
    std::string text = jsonText(v, where);
    if (text.find('\0') != std::string::npos) {
        throw UsageError(where + ": a file name must not hold a NUL byte");
    }
    return text;
}

long long jsonInteger(const Json::Value& v, long long min, long long max, const std::string& where)
{
    // isInt64 first: jsoncpp holds 2^63 to 2^64-1 as unsigned, and asking
    // those for a signed value throws instead of failing.
    if (!v.isInt64() || v.asInt64() < min || v.asInt64() > max) {
        throw UsageError(where + ": expected a whole number from " + std::to_string(min) + " to " +
                         std::to_string(max));
    }
    // A number written as 5.0 passes too, since isInt64 looks at the value and not at its
    // spelling.
    return static_cast<long long>(v.asInt64());
}

}  // namespace velko_common
