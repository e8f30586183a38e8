// The int 3-vector is header-only; this module checks that its header stands alone.
#include "doriduz/cuvec3i.hpp"
