#include "doriduz/qorcu_common.hpp"
#include "doriduz/qorcu_status.hpp"

#include <cstdio>

int main()
{
    std::puts("REVOZUDE3: Cuda Library Tests.");
    return 0;
}
