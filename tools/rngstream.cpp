// Writes the raw 32-bit outputs of the xoroshiro64** engine, seeded with
// xs64ss_state(SEED), to standard output as little-endian words until the
// reader closes the pipe, so that external statistical batteries can test the
// engine, for example:
//     rngstream 1 | dieharder -g 200 -d 0
#include "doriduz/qorxoroshiro.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

using doriduz::random::xoroshiro::xs64ss_next;
using doriduz::random::xoroshiro::xs64ss_state;

// A decimal or 0x-prefixed hexadecimal number of at most 32 bits.
bool parse_seed(const char* text, std::uint32_t* seed)
{
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* digits = hex ? text + 2 : text;
    const int base = hex ? 16 : 10;
    if (digits[0] == '\0' || std::strspn(digits, hex ? "0123456789abcdefABCDEF" : "0123456789") != std::strlen(digits))
        return false;
    errno = 0;
    const unsigned long long value = std::strtoull(digits, nullptr, base);
    if (errno == ERANGE || value > 0xFFFFFFFFull) return false;
    *seed = static_cast<std::uint32_t>(value);
    return true;
}

// Writes all of bytes, retrying short writes; false once the reader is gone
// (EPIPE) or on any other write error, which is reported.
bool write_all(const unsigned char* bytes, std::size_t count, bool* reader_gone)
{
    while (count > 0) {
        const ssize_t n = write(STDOUT_FILENO, bytes, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            *reader_gone = errno == EPIPE;
            if (!*reader_gone) std::perror("rngstream: write");
            return false;
        }
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    std::uint32_t seed = 0;
    if (argc != 2 || !parse_seed(argv[1], &seed)) {
        std::fprintf(stderr, "usage: rngstream SEED    (SEED: 0 ... 4294967295, decimal or 0x hex)\n");
        return 2;
    }
    // A closed pipe is the normal end; report it as EPIPE instead of dying.
    std::signal(SIGPIPE, SIG_IGN);

    xs64ss_state state(seed);
    constexpr std::size_t words_per_block = 4096;
    static unsigned char block[4 * words_per_block];
    bool reader_gone = false;
    for (;;) {
        for (std::size_t i = 0; i < words_per_block; ++i) {
            const std::uint32_t w = xs64ss_next(&state);
            for (int b = 0; b < 4; ++b) block[4 * i + b] = static_cast<unsigned char>(w >> (8 * b));
        }
        if (!write_all(block, sizeof block, &reader_gone)) return reader_gone ? 0 : 1;
    }
}
