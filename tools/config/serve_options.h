// The Modbus TCP face's settings from the command line (--serve) and the
// site file's "serve" section. Every problem is a velko_common::UsageError
// naming it.
#pragma once

#include <json/value.h>

#include <string>
#include <vector>

#include "tools/runner/config.h"
#include "tools/serve/serve_settings.h"

namespace velko_config {

// --serve [ADDRESS:]PORT; a port alone listens on 127.0.0.1. Port 0: any free one.
void parseServeListen(const std::string& text, velko_serve::ServeSettings& s);

// The "serve" section; it turns the face on. With `keepListen` (--serve was
// given) its "listen" is checked but not taken.
void loadServeSettings(const Json::Value& section, velko_serve::ServeSettings& s,
                       const std::string& where, bool keepListen);

// The data ids the section names ("units", "writes") against the devices.
void checkServeDevices(const velko_serve::ServeSettings& s,
                       const std::vector<velko_runner::DeviceConfig>& devices,
                       const std::string& where);

}  // namespace velko_config
