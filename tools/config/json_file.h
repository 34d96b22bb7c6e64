// A site or setting file read as one JSON document. Every problem is a
// velko_common::UsageError with a one-line message naming the file.
#pragma once

#include <json/value.h>

#include <string>

namespace velko_config {

// `what` names the kind of file in the messages ("site file", "setting file").
Json::Value readJsonFile(const std::string& path, const std::string& what);

}  // namespace velko_config
