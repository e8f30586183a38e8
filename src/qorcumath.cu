#include "doriduz/qorcumath.hpp"

#include <cstdio>

namespace doriduz {

void test_qorcumath1() { std::printf("pi = %1.16f\n", pi); }

}  // namespace doriduz
