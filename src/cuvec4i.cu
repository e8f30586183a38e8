#include "doriduz/cuvec4i.hpp"
