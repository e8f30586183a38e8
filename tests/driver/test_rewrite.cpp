// The driver's rewrite of preprocessed CUDA text: each case is a piece of a
// translation unit (with the markers __global__ and __shared__ become) and
// the text it must turn into, compared with runs of blanks as one space.
#include "rewrite.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using qorcurt::driver::rewrite_cuda;

// Turns each run of spaces, tabs and newlines into one space and drops the blanks at both ends, so
// "\n a \t b " gives "a b". A blank still differs from none: "(void) k" does not match "(void)k",
// so an expected text needs a space wherever the rewrite leaves one. Runs inside string literals
// shrink as well.
std::string squeezed(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        const bool blank = c == ' ' || c == '\t' || c == '\n';
        // The empty test drops leading blanks and must come first, because back() on an empty
        // string is undefined. The second test drops every blank of a run after its first.
        if (blank && (out.empty() || out.back() == ' ')) continue;
        out.push_back(blank ? ' ' : c);
    }
    // One pop is enough, since the loop leaves at most one space at the end. Input of blanks alone
    // leaves out empty, and then back() must not be called.
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

struct rewrite_case {
    const char* name;
    const char* input;
    const char* expected;
};

// A declared kernel that is no template, has no overload and no default arguments, so a launch of
// it takes the pointer form. It has no body, so no registration follows it.
#define KERNEL "__qorcurt_global__ void k(float* p, int n); "
// The pointer form puts the kernel first and the configuration after it, and leaves the launch's
// own argument list as a second call: k<<<g, b>>>(p, n) becomes chevron(k, g, b)(p, n).
#define CHEVRON "::qorcurt::detail::chevron"
// Casts the kernel's name to the function pointer type that the lambda's parameter carries in its
// member type. The target type is what selects one overload or one specialization, which the bare
// name cannot do.
#define POINTER(text) "static_cast<typename decltype(qorcurt_chevron_pointer)::type>(" text ")"
// The call form, for a name that stands for no single function pointer or whose default arguments
// are needed. The first lambda launches by an ordinary call, so deduction, overload resolution and
// defaults work as usual. The second yields the pointer for a given type, and its cast is repeated
// in the return type so that a type that does not fit fails there and not in the body. The text
// stops inside chevron_call's argument list: a case adds the configuration and the closing
// parenthesis, as in CALL("d") "1, 2)(q);".
#define CALL_CAPTURING(capture, text)                                                                        \
    "::qorcurt::detail::chevron_call(\"" text "\", " capture "(const auto&... qorcurt_chevron_args) { " text \
    "(qorcurt_chevron_args...); }, " capture                                                                 \
    "(auto qorcurt_chevron_pointer) -> decltype(" POINTER(text) ") { return " POINTER(text) "; }, "
// Inside a function the lambdas capture by copy, so the launched expression may use local
// variables. At namespace scope a lambda may not have a capture default, so the case
// call_form_outside_functions passes "[]" instead.
#define CALL(text) CALL_CAPTURING("[=]", text)
// The operand of the static_cast that gives an extern __shared__ array without a size its address.
// The parentheses are part of the text, so it directly follows the cast's closing angle bracket.
#define VIEW "(::qorcurt::dynamic_shared_memory())"
// Goes in front of a loop's condition as the left side of a comma, so the poll runs before each
// test and the condition keeps its value. The cast to void keeps an overloaded comma operator from
// being chosen. A condition that declares a variable, such as while (int c = next()), cannot
// follow a comma and stays as it is. An empty for condition becomes the poll followed by true,
// which still loops forever.
#define POLL "static_cast<void>(::qorcurt::detail::poll()), "
// Starts with the kernel's own closing brace, because the registration is expected right after the
// body, on the same line. The 0 fits cases with one registered kernel. Kernels that are only
// declared, and kernel templates, expect no registration in these cases.
#define REGISTERED(k) "} static const bool qorcurt_kernel_registered_0 = ::qorcurt::detail::register_kernel(&" k ");"
// A static __shared__ declarator: the marker at token id, its type, alignment and name.
#define TYPE(id) "__qorcurt_shared_type_" id
// The alias comes first because an array type such as float [ 16 ] [ 16 ] can then be used
// directly in a reference and as a template argument. The slot is static and the name becomes a
// reference to the storage found through it. In the id, the first number counts tokens from 0:
// "void f ( ) {" takes 0 to 4, so a marker right after it gives 5, and a static before the marker
// makes it 6. The second number is the declarator's place in its list, so "a, *b[4]" gives 6_0 and
// 6_1.
#define SLOT(id, type, align, name)                                                                                   \
    "using " TYPE(id) " = " type " ; static ::qorcurt::detail::shared_slot __qorcurt_shared_slot_" id                 \
                      "{::qorcurt::detail::shared_slot_bytes<" TYPE(id) ">(), " align "}; [[maybe_unused]] " TYPE(    \
                          id) "& " name " = ::qorcurt::detail::static_shared<" TYPE(id) ">(__qorcurt_shared_slot_" id \
                                                                                        ");"

// Neighbouring rows often differ in one point that decides the result. With int v = 7 as the last
// parameter, a launch with (p) takes the call form, since a function pointer carries no defaults,
// while (p, 2) takes the pointer form. A name with no declaration in the input also takes the
// pointer form. In "k<<<(f<g<int>>>(1)), 2>>>(p)" the first >>> is inside parentheses and closes
// templates, so only the second ends the configuration. A loop with i < n and ++i counts and
// stays, but with i *= 2 or with || z in its condition it polls.
const rewrite_case cases[] = {
    // Kernels with a function pointer.
    {"plain", KERNEL "void f() { k<<<g, b>>>(p, n); }",
     "void k(float* p, int n); void f() { " CHEVRON "(k, g, b)(p, n); }"},
    {"shared_bytes_and_stream", "k<<<g, b, s, st>>>(p);", CHEVRON "(k, g, b, s, st)(p);"},
    {"explicit_template",
     "template <class T, int N> __qorcurt_global__ void t(T*); void f() { t<float, 4><<<1, 2>>>(p); }",
     "template <class T, int N> void t(T*); void f() { " CHEVRON "(t<float, 4>, 1, 2)(p); }"},
    {"qualified", "a::b::k<T><<<1, 1>>>(p);", CHEVRON "(a::b::k<T>, 1, 1)(p);"},
    {"global_scope", "x; ::k<<<1, 1>>>();", "x; " CHEVRON "(::k, 1, 1)();"},
    {"template_keyword", "ns::template k<T><<<1, 1>>>();", CHEVRON "(ns::template k<T>, 1, 1)();"},
    {"closing_two_templates", "k<a<b>><<<1, 1>>>();", CHEVRON "(k<a<b>>, 1, 1)();"},
    {"pointer", "(*fp)<<<1, 1>>>(p);", CHEVRON "((*fp), 1, 1)(p);"},
    {"subscript", "x = 1; table[i][j]<<<1, 1>>>(p);", "x = 1; " CHEVRON "(table[i][j], 1, 1)(p);"},
    {"members", "{ h.k<<<1, 1>>>(); hp->ks[2]<<<1, 1>>>(); }",
     "{ " CHEVRON "(h.k, 1, 1)(); " CHEVRON "(hp->ks[2], 1, 1)(); }"},
    {"call_result", "get_kernel(3)<<<1, 1>>>();", CHEVRON "(get_kernel(3), 1, 1)();"},
    {"cast_of_the_launch", "(void)k<<<1, 1>>>(p);", "(void) " CHEVRON "(k, 1, 1)(p);"},
    {"after_return", "return k<<<1, 1>>>(p);", "return " CHEVRON "(k, 1, 1)(p);"},
    {"in_expressions", "check((k<<<g, b>>>(x))); (k<<<1, 1>>>(), e());",
     "check(( " CHEVRON "(k, g, b)(x))); ( " CHEVRON "(k, 1, 1)(), e());"},
    {"nested_configuration", "k<<<dim3(n / 16, f(a, b)), std::max<int>(a, b), v[(i >> 1)]>>>(p);",
     CHEVRON "(k, dim3(n / 16, f(a, b)), std::max<int>(a, b), v[(i >> 1)])(p);"},
    {"templates_closing_in_parentheses", "k<<<(f<g<int>>>(1)), 2>>>(p);", CHEVRON "(k, (f<g<int>>>(1)), 2)(p);"},
    {"braces", "k<<<{2, 2}, {16, 16}>>>(p);", CHEVRON "(k, {2, 2}, {16, 16})(p);"},
    {"configuration_ends_a_template", "k<<<n, std::vector<std::vector<int>>(3).size()>>>(p);",
     CHEVRON "(k, n, std::vector<std::vector<int>>(3).size())(p);"},
    {"digit_separators", "int x = 1'000; k<<<x, 1'0>>>(p);", "int x = 1'000; " CHEVRON "(k, x, 1'0)(p);"},
    {"two_in_a_row", "a<<<1, 1>>>(), b<<<2, 2>>>();", CHEVRON "(a, 1, 1)(), " CHEVRON "(b, 2, 2)();"},
    // Kernels without one: the call form.
    {"deduced_template", "template <class T> __qorcurt_global__ void d(T* p) {} void f() { d<<<1, 2>>>(q); }",
     "template <class T> void d(T* p) {} void f() { " CALL("d") "1, 2)(q); }"},
    {"partly_explicit",
     "template <int B, class T> __qorcurt_global__ void d(T*); void f() { d<256><<<1, 2, 0, s>>>(q); }",
     "template <int B, class T> void d(T*); void f() { " CALL("d<256>") "1, 2, 0, s)(q); }"},
    {"qualifier_after_the_type",
     "template <class T> static void __attribute__((noinline)) __qorcurt_global__ d(T*); void f() { d<<<1, 1>>>(q); }",
     "template <class T> static void __attribute__((noinline)) d(T*); void f() { " CALL("d") "1, 1)(q); }"},
    {"variadic_template", "template <class... T> __qorcurt_global__ void v(T...); void f() { v<int><<<1, 1>>>(1, 2); }",
     "template <class... T> void v(T...); void f() { " CALL("v<int>") "1, 1)(1, 2); }"},
    {"overloaded",
     "__qorcurt_global__ void o(int*); __qorcurt_global__ void o(int*, int); void f() { o<<<1, 1>>>(p); }",
     "void o(int*); void o(int*, int); void f() { " CALL("o") "1, 1)(p); }"},
    {"redeclared_is_not_overloaded",
     "__qorcurt_global__ void r(int* a); __qorcurt_global__ void r(int* b) {} x; r<<<1, 1>>>(p);",
     "void r(int* a); void r(int* b) {} static const bool qorcurt_kernel_registered_0 = "
     "::qorcurt::detail::register_kernel(&r); x; " CHEVRON "(r, 1, 1)(p);"},
    {"defaults_omitted", "__qorcurt_global__ void k(int* p, int v = 7); void f() { k<<<1, 1>>>(p); }",
     "void k(int* p, int v = 7); void f() { " CALL("k") "1, 1)(p); }"},
    {"call_form_outside_functions", "template <class T> __qorcurt_global__ void d(T*); int x = (d<<<1, 1>>>(p), 0);",
     "template <class T> void d(T*); int x = ( " CALL_CAPTURING("[]", "d") "1, 1)(p), 0);"},
    {"defaults_given", "__qorcurt_global__ void k(int* p, int v = 7); x; k<<<1, 1>>>(p, 2);",
     "void k(int* p, int v = 7); x; " CHEVRON "(k, 1, 1)(p, 2);"},
    // Text that stays.
    {"operator_template", "operator<<<T>(s, v); s << 1 << 2; x<<y;", "operator<<<T>(s, v); s << 1 << 2; x<<y;"},
    {"nested_templates", "std::vector<std::vector<std::vector<int>>> v; f<a<b<c>>>(1);",
     "std::vector<std::vector<std::vector<int>>> v; f<a<b<c>>>(1);"},
    {"literals", "s = \"k<<<1, 1>>>()\"; r = R\"x(k<<<1, 1>>>() )\" )x\"; c = '<'; u = u8\"<<<\";",
     "s = \"k<<<1, 1>>>()\"; r = R\"x(k<<<1, 1>>>() )\" )x\"; c = '<'; u = u8\"<<<\";"},
    {"directives", "# 1 \"a.cu\"\n#pragma message \"k<<<1, 1>>>()\"\nk<<<1, 1>>>();",
     "# 1 \"a.cu\" #pragma message \"k<<<1, 1>>>()\" " CHEVRON "(k, 1, 1)();"},
    {"device_pragmas", "#pragma unroll\nfor (;;) {}\n#pragma unroll 4\n# pragma nv_diag_suppress 177\n#pragma once\n",
     "for (;;) {} #pragma once"},
    {"noinline", "__noinline__ int f(); void g() __attribute__((__noinline__, cold));",
     "__attribute__((noinline)) int f(); void g() __attribute__((__noinline__, cold));"},
    // Loops of device code poll in their condition, unless counted.
    {"loops_of_a_kernel",
     "__qorcurt_global__ void k(volatile int* f, int n) { while (*f == 0) {} do { x(); } while (y); for (;;) {} "
     "for (int i = 0; i < n; ++i) {} for (auto& v : r) {} for (j = 0; f[j] != 0; ++j) {} }",
     "void k(volatile int* f, int n) { while (" POLL "*f == 0) {} do { x(); } while (" POLL "y); "
     "for (; (" POLL "true);) {} for (int i = 0; i < n; ++i) {} for (auto& v : r) {} "
     "for (j = 0; " POLL "f[j] != 0; ++j) {} " REGISTERED("k")},
    {"device_functions_constructors_and_lambdas",
     "__qorcurt_device__ int f(int n) { while (n > 1) n /= 2; return n; } __qorcurt_device__ int g = 2; "
     "struct s { __qorcurt_device__ s() : a{0}, b(1) { while (a) {} } }; "
     "void h() { while (z) {} auto l = [] __qorcurt_device__ (int i) { while (i) --i; }; }",
     "int f(int n) { while (" POLL "n > 1) n /= 2; return n; } int g = 2; "
     "struct s { s() : a{0}, b(1) { while (" POLL "a) {} } }; "
     "void h() { while (z) {} auto l = [] (int i) { while (" POLL "i) --i; }; }"},
    {"counted_loops_and_declarations_stay",
     "__qorcurt_device__ void f() { while (int c = next()) {} while (node* p = q) {} for (i = n; i > 0; i--) {} "
     "for (k = 0; lim >= k; k += 2) {} for (i = 0; i < n || z; ++i) {} for (i = 1; i < n; i *= 2) {} }",
     "void f() { while (int c = next()) {} while (node* p = q) {} for (i = n; i > 0; i--) {} "
     "for (k = 0; lim >= k; k += 2) {} for (i = 0; " POLL "i < n || z; ++i) {} for (i = 1; " POLL
     "i < n; i *= 2) {} }"},
    // Inline PTX the runtime knows; the host's own assembly stays.
    {"ptx_global_timer", "asm volatile(\"mov.u64 %0, %%globaltimer;\" : \"=l\"(t));",
     "((t) = static_cast<__typeof__(t)>(::qorcurt::detail::global_timer_ns())) ;"},
    {"ptx_lane_with_clobbers", "__asm__ __volatile__(\"mov.u32 %0,\" \" %%laneid;\" : \"=r\"(o[i]) :: \"memory\");",
     "((o[i]) = static_cast<__typeof__(o[i])>(::qorcurt::detail::lane_id())) ;"},
    {"ptx_clock", "asm(\"mov.u32 %0, %%clock;\\n\\t\" : \"=r\"(c));",
     "((c) = static_cast<__typeof__(c)>(static_cast<unsigned int>(::clock64()))) ;"},
    {"ptx_trap", "if (bad) asm(\"trap;\");", "if (bad) __trap();"},
    {"host_assembly", "asm volatile(\"pause\" ::: \"memory\"); __asm__(\"rdtsc\" : \"=a\"(lo), \"=d\"(hi));",
     "asm volatile(\"pause\" ::: \"memory\"); __asm__(\"rdtsc\" : \"=a\"(lo), \"=d\"(hi));"},
    // Device code's heap: malloc, free, new and delete in device functions and
    // kernels; host functions, members and variables stay.
    {"device_heap_calls",
     "__qorcurt_device__ int* f(int n) { int* p = (int*)malloc(n); std::free(q); ::free(r); m::free(t); return p; } "
     "void h() { free(s); }",
     "int* f(int n) { int* p = (int*)::qorcurt::detail::heap_malloc(n); ::qorcurt::detail::heap_free(q); "
     "::qorcurt::detail::heap_free(r); m::free(t); return p; } void h() { free(s); }"},
    {"kernel_new_and_delete",
     "__qorcurt_global__ void k(int* a) { auto* n = new node{1}; delete n->next; delete[] a; x.free(1); new (a) int; }",
     "void k(int* a) { auto* n = new (::qorcurt::detail::device_heap) node{1}; ::qorcurt::detail::heap_delete( "
     "n->next); ::qorcurt::detail::heap_delete_array( a); x.free(1); new (a) int; } static const bool "
     "qorcurt_kernel_registered_0 = ::qorcurt::detail::register_kernel(&k);"},
    {"device_lambda_and_variables",
     "__qorcurt_device__ int v[4]; __qorcurt_device__ int w = f(1); auto l = [] __qorcurt_device__ (int n) { return "
     "malloc(n); }; struct s { s(const s&) = delete; };",
     "int v[4]; int w = f(1); auto l = [] (int n) { return ::qorcurt::detail::heap_malloc(n); }; struct s { s(const "
     "s&) = delete; };"},
    // __shared__.
    {"static_shared", "void f() { __qorcurt_shared__ float tile[16][16]; }",
     "void f() { " SLOT("5_0", "float [ 16 ] [ 16 ]", "alignof(" TYPE("5_0") ")", "tile") " }"},
    {"static_shared_declarators", "void f() { static __qorcurt_shared__ volatile int a, *b[4]; }",
     "void f() { " SLOT("6_0", "volatile int", "alignof(" TYPE("6_0") ")", "a")
         SLOT("6_1", "volatile int * [ 4 ]", "alignof(" TYPE("6_1") ")", "b") " }"},
    {"static_shared_aligned", "void f() { __qorcurt_shared__ alignas(16) T v[N]; }",
     "void f() { " SLOT("5_0", "T [ N ]", "(alignof(" TYPE("5_0") ") > (16 ) ? alignof(" TYPE("5_0") ") : (16 ))",
                        "v") " }"},
    {"static_shared_outside_functions", "namespace n { __qorcurt_shared__ int s[4]; }",
     "namespace n { thread_local int s[4]; }"},
    {"extern_shared", "void f() { extern __qorcurt_shared__ float s[]; }",
     "void f() { float * const s = static_cast<float *>" VIEW "; }"},
    {"extern_shared_aligned", "void f() { extern __qorcurt_shared__ alignas(8) unsigned char s[]; }",
     "void f() { unsigned char * const s = static_cast<unsigned char *>" VIEW "; }"},
    {"extern_shared_word_order", "void f() { extern T __qorcurt_shared__ __attribute__((aligned(16))) s[]; }",
     "void f() { T * const s = static_cast<T *>" VIEW "; }"},
    {"extern_shared_rows", "void f() { extern __qorcurt_shared__ int a[][N + 1]; }",
     "void f() { int (* const a)[N+1] = static_cast<int (*)[N+1]>" VIEW "; }"},
    {"extern_shared_in_a_namespace",
     "namespace n { extern __qorcurt_shared__ float s[]; extern __qorcurt_shared__ float s[]; } "
     "extern \"C\" { extern __qorcurt_shared__ int t[][4]; }",
     "namespace n { [[maybe_unused]] static constexpr ::qorcurt::detail::dynamic_shared<float > s{}; } "
     "extern \"C\" { [[maybe_unused]] static constexpr ::qorcurt::detail::dynamic_shared<int [4]> t{}; }"},
    {"extern_shared_in_a_member", "struct m { operator T*() { extern __qorcurt_shared__ int s[]; return (T*)s; } };",
     "struct m { operator T*() { int * const s = static_cast<int *>" VIEW "; return (T*)s; } };"},
};

// Holds no state, as each test needs only its row. The instantiated suite is named cases/rewrite,
// which keeps it apart from the plain tests of the suite rewrite below.
class rewrite : public testing::TestWithParam<rewrite_case> {};

TEST_P(rewrite, gives_the_expected_text_on_the_same_lines)
{
    const rewrite_case& c = GetParam();
    const std::string input = c.input;
    const auto result = rewrite_cuda(input);
    // A row must be translated without complaint, so inputs that are refused have tests of their
    // own further down.
    EXPECT_TRUE(result.problems.empty());
    EXPECT_EQ(squeezed(result.text), squeezed(c.expected));
    // Squeezing hides line breaks, so they are counted in the raw text, against the input because
    // the expected texts are mostly written on one line. In device_pragmas three directives
    // vanish, yet all five newlines must remain. A lost newline would shift the line numbers of
    // everything after it.
    EXPECT_EQ(std::count(result.text.begin(), result.text.end(), '\n'), std::count(input.begin(), input.end(), '\n'));
}

// The row's name becomes the last part of the test's name, so it must be unique in the table and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(cases, rewrite, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<rewrite_case>& info) { return std::string(info.param.name); });

// Compares the raw text, because the table's check would accept the right number of newlines in
// the wrong places.
TEST(rewrite, keeps_each_line_of_a_launch_across_lines)
{
    const auto result = rewrite_cuda("k<<<\n  2,\n  3>>>(\n  p);\nnext;");
    // The kernel and the comma after it stay on the first line, and 2, 3 and p stay on theirs. The
    // blank before the call and the one after the comma come from the rewrite and count here.
    EXPECT_EQ(result.text, " " CHEVRON "(k, \n  2,\n  3)(\n  p);\nnext;");
}

// The text that comes back with a problem is left unchecked. Only one word of the message is
// looked for, so the rest of its wording can change.
TEST(rewrite, refuses_a_shared_variable_with_an_initializer)
{
    const auto result = rewrite_cuda("void f() { __qorcurt_shared__ int s = 0; }");
    // Has to be an ASSERT: it ends the test before problems[0] is read from an empty list.
    ASSERT_EQ(result.problems.size(), 1u);
    EXPECT_NE(result.problems[0].message.find("initializer"), std::string::npos);
}

// The fixed size is what makes this array untranslatable: with s[] the same declaration becomes a
// pointer, as the table's extern_shared rows show.
TEST(rewrite, names_the_line_of_an_extern_shared_array_it_cannot_translate)
{
    const std::string input = "# 10 \"user.cu\"\nvoid f() {\n  extern __qorcurt_shared__ float s[4];\n}\n";
    const auto result = rewrite_cuda(input);
    ASSERT_EQ(result.problems.size(), 1u);
    EXPECT_EQ(qorcurt::driver::source_location(input, result.problems[0].offset), "user.cu:11");
    EXPECT_NE(result.problems[0].message.find("extern __shared__"), std::string::npos);
}

// Covers three ways to miss the known forms: another instruction, a block with a declaration, and
// a mov from a special register that no row of the table translates. Each must give a problem,
// unlike host assembly, which passes through without one.
TEST(rewrite, names_inline_ptx_it_has_no_form_of)
{
    for (const char* code : {"shfl.sync.bfly.b32 %0, %1, 1, 31, -1;", "{ .reg .pred p; }", "mov.u32 %0, %%smid;"}) {
        const std::string input = "# 3 \"user.cu\"\nvoid f() {\n  asm(\"" + std::string(code) + "\" : \"=r\"(x));\n}\n";
        const auto result = rewrite_cuda(input);
        // A failure here ends the whole loop, so the code is printed to show which of the three
        // was being tried.
        ASSERT_EQ(result.problems.size(), 1u) << code;
        EXPECT_EQ(qorcurt::driver::source_location(input, result.problems[0].offset), "user.cu:4");
        // The message must quote the assembly text itself, so that a user can tell which statement
        // was refused.
        EXPECT_NE(result.problems[0].message.find(code), std::string::npos) << result.problems[0].message;
    }
}

}  // namespace
