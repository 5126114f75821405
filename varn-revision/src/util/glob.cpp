#include "varn_revision/util/glob.hpp"

#include <optional>
#include <utility>

namespace varn_revision::util {
namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

// One UTF-8 character at `i` (a stray byte counts as one character).
uint32_t next_char(std::string_view s, size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    if (i + len > s.size()) len = 1;
    uint32_t c = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        auto cb = static_cast<unsigned char>(s[i + k]);
        if ((cb & 0xC0) != 0x80) {
            len = 1;
            c = b;
            break;
        }
        c = (c << 6) | (cb & 0x3F);
    }
    i += len;
    return c;
}

enum class Op : uint8_t {
    Literal,    // text
    Any,        // ?
    Star,       // *
    Class,      // [...]
    PrefixAny,  // leading "**/": zero or more leading components
    SuffixAny,  // trailing "/**": a separator, then anything
    MiddleAny,  // "/**/": one separator, or a separator, anything, a separator
    All,        // "**" alone
};

struct Token {
    Op op = Op::Literal;
    std::string text;
    bool negated = false;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
};

using Seq = std::vector<Token>;

// Alternatives expand into whole sequences at compile time; past this many
// the rest are dropped (no real ignore line comes near it).
constexpr size_t kMaxAlternatives = 4096;

size_t find_close_brace(std::string_view p, size_t open) {
    int depth = 0;
    for (size_t i = open; i < p.size(); ++i) {
        if (p[i] == '\\') {
            ++i;
            continue;
        }
        if (p[i] == '{') ++depth;
        if (p[i] == '}' && --depth == 0) return i;
    }
    return std::string_view::npos;
}

// Splits "a,b{c,d}" at top-level commas.
std::vector<std::string_view> split_alternatives(std::string_view body) {
    std::vector<std::string_view> out;
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\\') {
            ++i;
            continue;
        }
        if (body[i] == '{') ++depth;
        if (body[i] == '}') --depth;
        if (body[i] == ',' && depth == 0) {
            out.push_back(body.substr(start, i - start));
            start = i + 1;
        }
    }
    out.push_back(body.substr(start));
    return out;
}

// Expands braces into plain patterns.
void expand(std::string_view p, std::string prefix, std::vector<std::string>& out) {
    if (out.size() >= kMaxAlternatives) return;
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '\\') {
            prefix.push_back(p[i]);
            if (i + 1 < p.size()) prefix.push_back(p[++i]);
            continue;
        }
        if (p[i] == '[') {
            // Copy a whole class, so braces inside it stay characters.
            size_t j = i + 1;
            if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
            if (j < p.size() && p[j] == ']') ++j;
            while (j < p.size() && p[j] != ']') ++j;
            if (j < p.size()) {
                prefix.append(p.substr(i, j - i + 1));
                i = j;
                continue;
            }
        }
        if (p[i] == '{') {
            size_t close = find_close_brace(p, i);
            if (close != std::string_view::npos) {
                std::string_view rest = p.substr(close + 1);
                for (auto alt : split_alternatives(p.substr(i + 1, close - i - 1))) {
                    std::string next = prefix;
                    next.append(alt);
                    next.append(rest);
                    expand(next, {}, out);
                }
                return;
            }
            prefix.append("\\{");
            continue;
        }
        prefix.push_back(p[i]);
    }
    out.push_back(std::move(prefix));
}

void push_literal(Seq& seq, std::string_view text) {
    if (!seq.empty() && seq.back().op == Op::Literal)
        seq.back().text.append(text);
    else
        seq.push_back(Token{Op::Literal, std::string(text), false, {}});
}

Seq compile_one(std::string_view p) {
    Seq seq;
    if (p == "**") {
        seq.push_back(Token{Op::All, {}, false, {}});
        return seq;
    }
    size_t i = 0;
    if (p.starts_with("**/")) {
        seq.push_back(Token{Op::PrefixAny, {}, false, {}});
        i = 3;
    }
    while (i < p.size()) {
        char c = p[i];
        if (c == '\\' && i + 1 < p.size()) {
            size_t j = i + 1;
            next_char(p, j);
            push_literal(seq, p.substr(i + 1, j - i - 1));
            i = j;
        } else if (c == '/' && p.compare(i, 4, "/**/") == 0) {
            seq.push_back(Token{Op::MiddleAny, {}, false, {}});
            i += 3;  // the closing '/' is part of the token
            ++i;
        } else if (c == '/' && i + 3 == p.size() && p.compare(i, 3, "/**") == 0) {
            seq.push_back(Token{Op::SuffixAny, {}, false, {}});
            i += 3;
        } else if (c == '*') {
            while (i < p.size() && p[i] == '*') ++i;
            if (seq.empty() || seq.back().op != Op::Star) seq.push_back(Token{Op::Star, {}, false, {}});
        } else if (c == '?') {
            seq.push_back(Token{Op::Any, {}, false, {}});
            ++i;
        } else if (c == '[') {
            size_t j = i + 1;
            Token t{Op::Class, {}, false, {}};
            if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
                t.negated = true;
                ++j;
            }
            bool first = true;
            bool closed = false;
            while (j < p.size()) {
                if (p[j] == ']' && !first) {
                    closed = true;
                    ++j;
                    break;
                }
                first = false;
                uint32_t lo = next_char(p, j);
                uint32_t hi = lo;
                if (j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']') {
                    ++j;
                    hi = next_char(p, j);
                }
                t.ranges.emplace_back(lo, hi);
            }
            if (!closed) {
                push_literal(seq, "[");
                ++i;
                continue;
            }
            seq.push_back(std::move(t));
            i = j;
        } else {
            size_t j = i;
            next_char(p, j);
            push_literal(seq, p.substr(i, j - i));
            i = j;
        }
    }
    return seq;
}

bool class_matches(const Token& t, uint32_t c) {
    bool in = false;
    for (auto [lo, hi] : t.ranges)
        if (c >= lo && c <= hi) {
            in = true;
            break;
        }
    return in != t.negated;
}

bool literal_equal(std::string_view text, size_t at, std::string_view lit) {
    if (text.size() - at < lit.size()) return false;
    for (size_t k = 0; k < lit.size(); ++k) {
        char a = text[at + k];
        char b = lit[k];
        if (a == b) continue;
        if (is_sep(a) && b == '/') continue;
        return false;
    }
    return true;
}

// Backtracking: quick for the common shapes (at most one token that can take
// text of varying length), exponential in the worst case with several.
bool match_from(const Seq& seq, size_t ti, std::string_view text, size_t at, size_t& steps) {
    ++steps;
    while (ti < seq.size()) {
        const Token& t = seq[ti];
        switch (t.op) {
            case Op::Literal:
                if (!literal_equal(text, at, t.text)) return false;
                at += t.text.size();
                ++ti;
                break;
            case Op::Any: {
                if (at >= text.size() || is_sep(text[at])) return false;
                next_char(text, at);
                ++ti;
                break;
            }
            case Op::Class: {
                if (at >= text.size() || is_sep(text[at])) return false;
                if (!class_matches(t, next_char(text, at))) return false;
                ++ti;
                break;
            }
            case Op::Star: {
                size_t run_end = at;  // the star cannot reach past the next separator
                while (run_end < text.size() && !is_sep(text[run_end])) ++run_end;
                if (ti + 1 == seq.size()) return run_end == text.size();
                const Token& next = seq[ti + 1];
                if (next.op == Op::Literal && ti + 2 == seq.size()) {
                    // "*<literal>" at the end: a suffix test.
                    const std::string& lit = next.text;
                    if (text.size() - at < lit.size()) return false;
                    size_t start = text.size() - lit.size();
                    if (run_end < start) return false;
                    return (start == at || (static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) &&
                           literal_equal(text, start, lit);
                }
                for (size_t k = at;;) {
                    if ((next.op != Op::Literal ||
                         (k < text.size() && (text[k] == next.text[0] || (next.text[0] == '/' && is_sep(text[k]))))) &&
                        match_from(seq, ti + 1, text, k, steps))
                        return true;
                    if (k >= run_end) return false;
                    ++k;
                    while (k < text.size() && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) ++k;
                }
            }
            case Op::All:
                return true;
            case Op::PrefixAny: {
                if (match_from(seq, ti + 1, text, at, steps)) return true;
                for (size_t k = at; k < text.size(); ++k)
                    if (is_sep(text[k]) && match_from(seq, ti + 1, text, k + 1, steps)) return true;
                return false;
            }
            case Op::SuffixAny:
                return at < text.size() && is_sep(text[at]);
            case Op::MiddleAny: {
                if (at >= text.size() || !is_sep(text[at])) return false;
                for (size_t k = at; k < text.size(); ++k)
                    if (is_sep(text[k]) && match_from(seq, ti + 1, text, k + 1, steps)) return true;
                return false;
            }
        }
    }
    return at == text.size();
}

bool branches(Op op) { return op == Op::Star || op == Op::PrefixAny || op == Op::MiddleAny; }

// A table over (token, position), one row per token from the last to the
// first, each row from the row after it: M[t][at] says whether tokens t.. match
// text[at..]. Each cell takes constant work (a literal adds its length), so a
// match costs O(tokens x text) whatever the pattern. Gives the backtracking
// answer exactly.
bool match_table(const Seq& seq, std::string_view text, size_t& steps) {
    const size_t n = text.size();
    std::vector<uint8_t> next(n + 1, 0), cur(n + 1, 0);
    next[n] = 1;  // no tokens left: only the end matches
    // A character starts at `k` (the end counts).
    auto starts = [&](size_t k) { return k == n || (static_cast<unsigned char>(text[k]) & 0xC0) != 0x80; };
    for (size_t ti = seq.size(); ti-- > 0;) {
        const Token& t = seq[ti];
        steps += n + 1;
        switch (t.op) {
            case Op::Literal: {
                const size_t len = t.text.size();
                for (size_t at = 0; at <= n; ++at) {
                    bool ok = n - at >= len && next[at + len] && literal_equal(text, at, t.text);
                    if (n - at >= len && next[at + len]) steps += len;
                    cur[at] = ok;
                }
                break;
            }
            case Op::Any:
            case Op::Class:
                for (size_t at = 0; at <= n; ++at) {
                    if (at == n || is_sep(text[at])) {
                        cur[at] = 0;
                        continue;
                    }
                    size_t end = at;
                    uint32_t c = next_char(text, end);
                    cur[at] = next[end] && (t.op == Op::Any || class_matches(t, c));
                }
                break;
            case Op::Star: {
                // A star takes the positions from `at` up to the next separator
                // (or the end), stepping over whole characters.
                bool later = false;  // some later position of this run matches
                cur[n] = next[n];
                for (size_t at = n; at-- > 0;) {
                    if (is_sep(text[at])) {
                        later = false;
                        cur[at] = next[at];
                        continue;
                    }
                    later = later || (starts(at + 1) && next[at + 1]);
                    cur[at] = next[at] || later;
                }
                break;
            }
            case Op::All:
                std::fill(cur.begin(), cur.end(), 1);
                break;
            case Op::PrefixAny:
            case Op::MiddleAny:
            case Op::SuffixAny: {
                bool after_sep = false;  // a separator at k >= at with the rest matching from k + 1
                cur[n] = t.op == Op::PrefixAny ? next[n] : 0;
                for (size_t at = n; at-- > 0;) {
                    const bool sep = is_sep(text[at]);
                    after_sep = after_sep || (sep && next[at + 1]);
                    if (t.op == Op::PrefixAny)
                        cur[at] = next[at] || after_sep;
                    else if (t.op == Op::MiddleAny)
                        cur[at] = sep && after_sep;
                    else
                        cur[at] = sep;
                }
                break;
            }
        }
        std::swap(cur, next);
    }
    return next[0] != 0;
}

enum class Engine : uint8_t { Auto, Backtracking, Table };

bool match_seq(const Seq& seq, std::string_view text, Engine engine, size_t& steps) {
    if (engine == Engine::Auto) {
        size_t branching = 0;
        for (const auto& t : seq) branching += branches(t.op);
        // One varying token: backtracking tries each of its lengths once.
        engine = branching <= 1 ? Engine::Backtracking : Engine::Table;
    }
    return engine == Engine::Table ? match_table(seq, text, steps) : match_from(seq, 0, text, 0, steps);
}

}  // namespace

struct Glob::Program {
    std::vector<Seq> alternatives;
};

Glob::Glob(std::string_view pattern) : pattern_(pattern), program_(std::make_unique<Program>()) {
    std::vector<std::string> plain;
    expand(pattern, {}, plain);
    for (const auto& p : plain) program_->alternatives.push_back(compile_one(p));
}

Glob::Glob(const Glob& o) : pattern_(o.pattern_), program_(std::make_unique<Program>(*o.program_)) {}
Glob& Glob::operator=(const Glob& o) {
    if (this != &o) {
        pattern_ = o.pattern_;
        program_ = std::make_unique<Program>(*o.program_);
    }
    return *this;
}
Glob::Glob(Glob&&) noexcept = default;
Glob& Glob::operator=(Glob&&) noexcept = default;
Glob::~Glob() = default;

bool Glob::matches(std::string_view text) const {
    size_t steps = 0;
    for (const auto& seq : program_->alternatives)
        if (match_seq(seq, text, Engine::Auto, steps)) return true;
    return false;
}

namespace detail {

GlobRun run_glob(const Glob& glob, std::string_view text, GlobEngine engine) {
    const Engine e = engine == GlobEngine::Table          ? Engine::Table
                     : engine == GlobEngine::Backtracking ? Engine::Backtracking
                                                          : Engine::Auto;
    GlobRun run;
    for (const auto& seq : glob.program_->alternatives)
        if (match_seq(seq, text, e, run.steps)) {
            run.matched = true;
            break;
        }
    return run;
}

}  // namespace detail

}  // namespace varn_revision::util
