#include "doriduz/qorcufhash.hpp"
