#include "doriduz/qorcu_common.hpp"
