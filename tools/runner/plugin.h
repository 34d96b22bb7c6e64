// A device plug-in loaded with dlopen: its get_providers entry and the
// device providers it offers.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/smd_host.h"

namespace velko_runner {

class PluginError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Plugin {
public:
    explicit Plugin(const std::string& path);  // throws PluginError with dlerror()
    ~Plugin();                                 // every device made by it must be gone by then
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    // A new device from the plug-in's first device provider.
    std::unique_ptr<VDeviceInterface> create();
    const std::string& path() const { return path_; }

private:
    std::string path_;
    void* handle_ = nullptr;
    std::vector<std::shared_ptr<Provider>> providers_;
};

// libvelko.so in the directory of the running program, or in the plug-in
// directory of an installed tree when there is none beside it.
std::string defaultPluginPath();

}  // namespace velko_runner
