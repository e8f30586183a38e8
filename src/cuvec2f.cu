#include "doriduz/cuvec2f.hpp"

namespace doriduz {

void test_cuvec2f_1() {}

}  // namespace doriduz
