// The polling cycle over the meter's register blocks and the snapshot rebuild.
#include "driver/velko.h"

int velko::RefreshStatus() { throw std::logic_error("not implemented"); }

int velko::process_payload(SPModbus::tab_type, unsigned int)
{
    throw std::logic_error("not implemented");
}

void velko::GenJsonData() { throw std::logic_error("not implemented"); }
