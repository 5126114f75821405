#pragma once
// A precompiled glob over '/'-separated UTF-8 text, in the dialect of ignore
// files:
//   *       any run of characters within one component
//   ?       one character, not a separator
//   [...]   one character of a class: ranges "a-z", negation "[!...]" or
//           "[^...]"; never a separator; "]" first is literal
//   {a,b}   alternatives (may nest)
//   **      spans components: "**" alone matches everything, "**/x" matches
//           x at any depth, "a/**" everything below a, "a/**/b" b at any
//           depth below a; "**" inside a component acts as "*"
//   \c      the character c literally
// In the matched text a '\' counts as a separator like '/'. Matching is
// byte-exact otherwise (callers lower-case both sides).
//
// Patterns come from ignore files shared through repositories, so matching
// never backtracks without bound: a pattern with more than one token of
// varying length ('*', "**/", "/**/") is matched through a table over
// (token, position), O(tokens x text).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varn_revision::util {

class Glob;

namespace detail {
// The two matchers, each usable on its own (tests compare them): the
// backtracking one, and the table. Auto picks as Glob::matches does.
enum class GlobEngine : uint8_t { Auto, Backtracking, Table };
struct GlobRun {
    bool matched = false;
    size_t steps = 0;  // work done: calls, table cells and literal bytes compared
};
GlobRun run_glob(const Glob& glob, std::string_view text, GlobEngine engine);
}  // namespace detail

class Glob {
public:
    // Every text compiles; an unclosed '[' or '{' is taken literally.
    explicit Glob(std::string_view pattern);
    Glob(const Glob&);
    Glob& operator=(const Glob&);
    Glob(Glob&&) noexcept;
    Glob& operator=(Glob&&) noexcept;
    ~Glob();

    bool matches(std::string_view text) const;
    const std::string& pattern() const noexcept { return pattern_; }

    struct Program;

private:
    friend detail::GlobRun detail::run_glob(const Glob&, std::string_view, detail::GlobEngine);
    std::string pattern_;
    std::unique_ptr<Program> program_;
};

}  // namespace varn_revision::util
