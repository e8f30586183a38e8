#include "doriduz/qorcu_comp64.hpp"

#include "driver_support.hpp"

#include <cstddef>
#include <cstdio>

namespace doriduz::cmp {

namespace {

using detail::bits_of;

void print_part(const char* label, const cucomp64& c)
{
    std::printf("%s=%1.4f + %1.4fi\n", label, static_cast<double>(c[0]), static_cast<double>(c[1]));
}

}  // namespace

void test_cucomp64_1()
{
    std::printf("sizeof float=%ld\n", bits_of(sizeof(float)));
    std::printf("sizeof double=%ld\n", bits_of(sizeof(double)));
    std::printf("sizeof complex64=%ld\n", bits_of(sizeof(cucomp64)));
    const cucomp64 a(1, 1);
    const cucomp64 b(1, -1);
    print_part("a", a);
    print_part("b", b);
    print_part("c=a+b: c", a + b);
    print_part("c=a-b: c", a - b);
    print_part("c=a*b: c", a * b);
    print_part("c=a/b: c", a / b);
    std::printf("abs(a)=%1.4f\n", static_cast<double>(abs(a)));
    std::printf("arg(a)=%1.4f pi\n", static_cast<double>(arg(a)) / pi);
}

}  // namespace doriduz::cmp
