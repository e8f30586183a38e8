#include "doriduz/cuvec2i.hpp"
