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
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varn_revision::util {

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
    std::string pattern_;
    std::unique_ptr<Program> program_;
};

}  // namespace varn_revision::util
