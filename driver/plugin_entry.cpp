// The plug-in's one exported entry. Everything else in libvelko is hidden.
#include "driver/velko.h"

#include <ctime>

// Round times, report times and value ages are read from time(): a 32-bit
// time_t would wrap in January 2038, within a unit's service life.
static_assert(sizeof(std::time_t) == 8, "the plug-in needs a 64-bit time_t");

std::vector<std::shared_ptr<Provider>> get_providers()
{
    // A new list and a new provider at every call; the host owns both.
    return {std::make_shared<velkoProvider>()};
}
