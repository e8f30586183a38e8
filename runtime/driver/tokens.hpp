// A C++ tokenizer for preprocessed translation units, just precise enough for
// the CUDA rewrite: it knows where literals, identifiers and directive lines
// begin and end, and splits every other character into its own punctuator
// (except :: and ->), so that <<< and >>> are three tokens each.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace qorcurt::driver {

enum class token_kind { identifier, number, literal, punctuator, directive };

struct token {
    token_kind kind;
    std::size_t begin;  // offsets into the text
    std::size_t end;
};

// Tokens of text in order; a line starting with # (a line marker or a
// #pragma) is one directive token.
std::vector<token> tokenize(std::string_view text);

}  // namespace qorcurt::driver
