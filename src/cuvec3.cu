#include "doriduz/cuvec3.hpp"

namespace doriduz {

void test_cudavect_logic1() {}

}  // namespace doriduz
