// The SplitMix generators are inline in their header; this module carries
// only the library's shared constants.
#include "doriduz/qorcusplitmix.hpp"
