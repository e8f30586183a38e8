#include "doriduz/cuvec2.hpp"

namespace doriduz {

void test_cuvec2_1() {}

}  // namespace doriduz
