// Every public header of the library: a consumer includes only this one.
#pragma once

#include "doriduz/qorcu_common.hpp"
#include "doriduz/qorcu_cputhreading.hpp"
#include "doriduz/qorcu_cudafunctions.hpp"
#include "doriduz/qorcu_platform.hpp"
#include "doriduz/qorcu_status.hpp"
#include "doriduz/qorcuarray_dops.hpp"
