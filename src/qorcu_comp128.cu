#include "doriduz/qorcu_comp128.hpp"

#include "driver_support.hpp"

#include <complex>
#include <cstddef>
#include <cstdio>

namespace doriduz::cmp {

namespace {

using detail::bits_of;

void print_part(const char* label, const cucomp128& c) { std::printf("%s=%1.4f + %1.4fi\n", label, c[0], c[1]); }

}  // namespace

void test_cucomp128_1()
{
    std::printf("sizeof float=%ld\n", bits_of(sizeof(float)));
    std::printf("sizeof double=%ld\n", bits_of(sizeof(double)));
    std::printf("sizeof complex=%ld\n", bits_of(sizeof(std::complex<double>)));
    std::printf("sizeof cucomp128=%ld\n", bits_of(sizeof(cucomp128)));
    const cucomp128 a(1, 1);
    const cucomp128 b(1, -1);
    print_part("a", a);
    print_part("b", b);
    print_part("c=a+b: c", a + b);
    print_part("c=a-b: c", a - b);
    print_part("c=a*b: c", a * b);
    print_part("c=a/b: c", a / b);
    std::printf("abs(a)=%1.4f\n", static_cast<double>(static_cast<float>(abs(a))));
    std::printf("arg(a)=%1.4f pi\n", static_cast<float>(arg(a)) / pi);
}

}  // namespace doriduz::cmp
