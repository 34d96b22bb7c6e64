#include "tools/common/compact_json.h"

#include <json/writer.h>

namespace velko_common {

std::string compactUtf8(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    // Enough for every reading (single precision at most, scaled) without
    // the binary noise of 17 digits.
    builder["precision"] = 15;
    return Json::writeString(builder, value);
}

}  // namespace velko_common
