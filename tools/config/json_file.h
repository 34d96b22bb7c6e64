// A site or setting file read as one JSON document. Every problem is a
// velko_common::UsageError with a one-line message naming the file.
#pragma once

#include <json/value.h>

#include <string>

namespace velko_config {

// `what` names the kind of file in the messages ("site file", "setting file").
// With `sha256`: also the SHA-256 of the file's bytes as they were read, in
// lower-case hex.
Json::Value readJsonFile(const std::string& path, const std::string& what,
                         std::string* sha256 = nullptr);

// The SHA-256 of `bytes` in lower-case hex.
std::string sha256Hex(const std::string& bytes);

}  // namespace velko_config
