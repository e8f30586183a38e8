#include "doriduz/cuvec4.hpp"
