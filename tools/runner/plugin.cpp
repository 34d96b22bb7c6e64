/*
 * Loads a device plug-in, collects its providers through the get_providers entry and makes devices
 * from the first provider of the right type. Failures become PluginError. Providers and devices
 * run code from the loaded library, so they must be gone before it is closed.
 */
#include "tools/runner/plugin.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace velko_runner {

Plugin::Plugin(const std::string& path) : path_(path)
{
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        throw PluginError(dlerror());
    }
    // Clears any old error, so that the dlerror call after dlsym speaks of this lookup only.
    dlerror();
    void* sym = dlsym(handle_, "get_providers");
    if (sym == nullptr) {
        const char* why = dlerror();
        // Copied before dlclose, which may overwrite the text dlerror returned.
        const std::string message = why != nullptr ? why : path + ": get_providers is null";
        dlclose(handle_);
        throw PluginError(message);
    }
    providers_ = reinterpret_cast<get_providers_fn>(sym)();
}

Plugin::~Plugin()
{
    // Provider destructors live in the library, so they run before it is unloaded.
    providers_.clear();
    if (handle_ != nullptr) {
        dlclose(handle_);
    }
}

std::unique_ptr<VDeviceInterface> Plugin::create()
{
    for (const auto& p : providers_) {
        if (auto* dp = dynamic_cast<SMDSPDeviceProvider*>(p.get())) {
            std::unique_ptr<VDeviceInterface> dev(dp->create());
            if (!dev) {
                throw PluginError(path_ + ": the provider made no device");
            }
            return dev;
        }
    }
    throw PluginError(path_ + ": offers no device provider");
}

std::string defaultPluginPath()
{
    char buf[PATH_MAX];
    // readlink adds no terminator; the string below is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        return "libvelko.so";
    }
    std::string exe(buf, static_cast<std::size_t>(n));
    const auto slash = exe.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
    // The build tree keeps the plug-in beside the programs; an installed tree
    // (the Debian package) has <prefix>/bin and <prefix>/lib/velko/plugins.
    const std::string beside = dir + "/libvelko.so";
    const std::string installed = dir + "/../lib/velko/plugins/libvelko.so";
    // The installed path wins only when nothing lies beside the program. If neither exists, the
    // path beside it is returned and dlopen reports the error.
    if (access(beside.c_str(), F_OK) != 0 && access(installed.c_str(), F_OK) == 0) {
        return installed;
    }
    return beside;
}

}  // namespace velko_runner
