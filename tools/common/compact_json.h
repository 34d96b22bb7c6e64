// The JSON text of the network outputs' messages.
#pragma once

#include <json/value.h>

#include <string>

namespace velko_common {

// JSON text with UTF-8 as it stands (no \u escapes), on one line.
std::string compactUtf8(const Json::Value& value);

}  // namespace velko_common
