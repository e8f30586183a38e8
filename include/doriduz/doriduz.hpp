/// @file
/// Every public header of the library: a consumer includes only this one.
#pragma once

#include "doriduz/version.hpp"

#include "doriduz/qorcu_platform.hpp"
#include "doriduz/qorcu_common.hpp"
#include "doriduz/qorcu_status.hpp"
#include "doriduz/qorcu_cudafunctions.hpp"
#include "doriduz/qorcu_cputhreading.hpp"

#include "doriduz/qorcuarray.hpp"
#include "doriduz/qorcurarray.hpp"
#include "doriduz/qorcuarray_dops.hpp"
#include "doriduz/qorcu_ndarray.hpp"

#include "doriduz/qorcusplitmix.hpp"
#include "doriduz/qorxoroshiro.hpp"
#include "doriduz/qorcurandom1.hpp"
#include "doriduz/qorcurandlcg.hpp"
#include "doriduz/qorcufhash.hpp"
#include "doriduz/qorcurandom1_hbuff.hpp"
#include "doriduz/qorcurandom_tests1.hpp"

#include "doriduz/qorcumath.hpp"

#include "doriduz/cuvec2.hpp"
#include "doriduz/cuvec2f.hpp"
#include "doriduz/cuvec2i.hpp"
#include "doriduz/cuvec3.hpp"
#include "doriduz/cuvec3f.hpp"
#include "doriduz/cuvec3i.hpp"
#include "doriduz/cuvec4.hpp"
#include "doriduz/cuvec4f.hpp"
#include "doriduz/cuvec4i.hpp"

#include "doriduz/qorcu_comp128.hpp"
#include "doriduz/qorcu_comp64.hpp"
