#include "doriduz/cuvec4f.hpp"
