// The checks on the values of a JSON settings file (a site file and its
// sections). Each throws a velko_common::UsageError whose message starts with
// `where`, the place of the value in the file.
#pragma once

#include <json/value.h>

#include <set>
#include <string>

namespace velko_common {

// Every key of the object `obj` is one of `known`.
void checkKeys(const Json::Value& obj, const std::set<std::string>& known,
               const std::string& where);

// A non-empty text.
std::string jsonText(const Json::Value& v, const std::string& where);

// A non-empty text naming a file or directory: without a NUL byte, which
// the system would take for its end (naming another file than the one meant).
std::string jsonPath(const Json::Value& v, const std::string& where);

// A whole number in [min, max].
long long jsonInteger(const Json::Value& v, long long min, long long max, const std::string& where);

// The same, for a setting held as an int.
inline int jsonInt(const Json::Value& v, int min, int max, const std::string& where)
{
    return static_cast<int>(jsonInteger(v, min, max, where));
}

}  // namespace velko_common
