// Control commands and the value query.
#include "driver/velko.h"

int velko::DeviceIoControl(int, const void*, int, void*, int, int&)
{
    throw std::logic_error("not implemented");
}

double velko::Get_Value(unsigned int, const std::string&) const
{
    throw std::logic_error("not implemented");
}
