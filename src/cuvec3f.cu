#include "doriduz/cuvec3f.hpp"

namespace doriduz {

void test_cudavectf_logic1() {}

}  // namespace doriduz
