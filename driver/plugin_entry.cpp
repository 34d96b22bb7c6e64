// The plug-in's one exported entry. Everything else in libvelko is hidden.
#include "driver/velko.h"

std::vector<std::shared_ptr<Provider>> get_providers()
{
    // A new list and a new provider at every call; the host owns both.
    return {std::make_shared<velkoProvider>()};
}
