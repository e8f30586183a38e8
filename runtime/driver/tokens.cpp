/*
 * Splits source text into tokens in one pass from left to right. The main loop skips whitespace,
 * notes where a token begins and lets one of the scanning methods move the shared cursor past it,
 * so a token is only a kind and two offsets into the text. The first character decides which
 * method takes over, and each one starts where the cursor stands and leaves it where the token
 * ends.
 */
#include "tokens.hpp"

#include <array>
#include <string>

namespace qorcurt::driver {

namespace {

bool identifier_start(char c)
{
    // Where char is signed, the cast makes bytes above 0x7f compare as 128 to 255. They count as
    // letters, so a name in UTF-8 stays one token.
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u == '$' || u >= 0x80;
}

bool identifier_char(char c) { return identifier_start(c) || (c >= '0' && c <= '9'); }

bool digit(char c) { return c >= '0' && c <= '9'; }

// Encoding prefixes of string and character literals; an R makes it raw.
bool literal_prefix(std::string_view word)
{
    // The whole word must match: in fooR"(x)" the name stays an identifier and the quote then
    // starts an ordinary literal.
    static constexpr std::array<std::string_view, 9> prefixes{"u8", "u", "U", "L", "R", "u8R", "uR", "UR", "LR"};
    for (const std::string_view p : prefixes)
        if (word == p) return true;
    return false;
}

class scanner {
public:
    explicit scanner(std::string_view text) : s_(text) {}

    std::vector<token> run()
    {
        std::vector<token> out;
        out.reserve(s_.size() / 4);
        bool line_start = true;
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == '\n') {
                line_start = true;
                ++i_;
                continue;
            }
            if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
                ++i_;
                continue;
            }
            const std::size_t begin = i_;
            // Blanks leave line_start set, so an indented # still opens a directive, while the #
            // in "a # b" is a punctuator.
            const token_kind kind = line_start && c == '#' ? directive() : next();
            line_start = false;
            out.push_back(token{kind, begin, i_});
        }
        return out;
    }

private:
    // Past the end this gives '\0', which no character class accepts, so look-ahead and the
    // identifier loops stop there without a check of their own.
    char at(std::size_t k) const { return k < s_.size() ? s_[k] : '\0'; }

    // Stops on the newline without taking it, so that run sees it and sets line_start again. A
    // newline right after a backslash does not end the directive.
    token_kind directive()
    {
        while (i_ < s_.size() && !(s_[i_] == '\n' && at(i_ - 1) != '\\')) ++i_;
        return token_kind::directive;
    }

    token_kind next()
    {
        const char c = s_[i_];
        if (identifier_start(c)) {
            const std::size_t begin = i_;
            while (identifier_char(at(i_))) ++i_;
            const std::string_view word = s_.substr(begin, i_ - begin);
            const char q = at(i_);
            if ((q == '"' || q == '\'') && literal_prefix(word)) {
                // The cursor is on the opening quote here, as quoted and raw_string need. run has
                // already saved the start, so the prefix is part of the literal.
                if (q == '"' && word.back() == 'R')
                    raw_string();
                else
                    quoted(q);
                return token_kind::literal;
            }
            return token_kind::identifier;
        }
        if (digit(c) || (c == '.' && digit(at(i_ + 1)))) {
            number();
            return token_kind::number;
        }
        if (c == '"' || c == '\'') {
            quoted(c);
            return token_kind::literal;
        }
        if ((c == ':' && at(i_ + 1) == ':') || (c == '-' && at(i_ + 1) == '>'))
            i_ += 2;
        else
            ++i_;
        return token_kind::punctuator;
    }

    // A pp-number: digits, letters, dots, exponent signs and digit separators.
    void number()
    {
        ++i_;
        // In 1'000e+5 the separator and the e are each taken together with the character after
        // them, so neither the quote nor the sign splits the number.
        for (;;) {
            const char c = at(i_);
            const bool exponent =
                (c == 'e' || c == 'E' || c == 'p' || c == 'P') && (at(i_ + 1) == '+' || at(i_ + 1) == '-');
            const bool separator = c == '\'' && identifier_char(at(i_ + 1));
            if (exponent || separator)
                i_ += 2;
            else if (identifier_char(c) || c == '.')
                ++i_;
            else
                return;
        }
    }

    // From the opening quote to the closing one and a user-defined suffix; an
    // unterminated literal ends at the end of its line.
    void quoted(char quote)
    {
        ++i_;
        while (i_ < s_.size() && s_[i_] != quote && s_[i_] != '\n') i_ += s_[i_] == '\\' ? 2 : 1;
        if (at(i_) == quote) ++i_;
        suffix();
    }

    void raw_string()
    {
        const std::size_t open = s_.find('(', i_);
        if (open == std::string_view::npos) {
            i_ = s_.size();
            return;
        }
        // For R"ab(x)ab" the text searched for is )ab", so a plain )" inside the literal does not
        // end it. Without a match the literal runs to the end of the text.
        std::string closing(")");
        closing.append(s_.substr(i_ + 1, open - i_ - 1)).push_back('"');
        const std::size_t close = s_.find(closing, open);
        i_ = close == std::string_view::npos ? s_.size() : close + closing.size();
        suffix();
    }

    void suffix()
    {
        while (identifier_char(at(i_))) ++i_;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

std::vector<token> tokenize(std::string_view text) { return scanner(text).run(); }

}  // namespace qorcurt::driver
