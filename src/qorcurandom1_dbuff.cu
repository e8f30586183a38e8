// This module holds no functions of its own, only its copy of the shared constants.
#include "doriduz/qorcu_common.hpp"
