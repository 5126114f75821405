#pragma once
// Inclusion and exclusion filters: the working copy's ignore set (the ignore
// file at its root, then built-in exclusions) and view set (the "view" file of
// the engine folder). Rules read like ignore-file lines: globs, '#' comments,
// a leading '!' for an inclusion, a trailing '/' for directories only, a
// leading '/' to anchor at the root. Later rules win. All matching is on
// lower-case forms; patterns are lower-cased once when loaded.
//
// The built-in exclusions (engine folders, conflict copies, temporary files)
// are always present: a refused line is reported and skipped, it never
// leaves the repository without a filter.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "varn_error_set/error_set.hpp"
#include "varn_revision/util/glob.hpp"
#include "varn_revision/util/log.hpp"
#include "varn_revision/util/path.hpp"

namespace varn_revision::filter {

struct FilterRule {
    // How the pattern is tested.
    enum class Match : uint8_t {
        Glob,          // the glob dialect of util::Glob
        LiteralTree,   // equal to the pattern, or below it
        LiteralExact,  // equal to the pattern only
    };

    std::string pattern;  // lower-case, without leading and trailing '/'
    bool include = false;
    bool dir_only = false;
    bool derived = false;
    bool name_only = false;
    Match match = Match::Glob;
    bool plain = true;  // a glob without special characters: compared as text
    util::Glob glob{""};

    bool test(std::string_view text) const;
};

class FilterRules {
public:
    static constexpr std::string_view kLogTarget = "varn_revision::filter";
    static constexpr std::string_view kInclusionsOnlyWarning =
        "Filter only has inclusions but no exclusions, this will not have any effect - did you forget to exclude all?";

    // A refused line of a rule file.
    static constexpr uint64_t kMaxRuleFileSize = 16u << 20;
    static constexpr std::string_view kNotARegularRuleFile = "rule file is not a regular file";
    static constexpr std::string_view kRuleFileTooLarge = "rule file is larger than 16 MiB";

    struct Problem {
        std::filesystem::path file;
        size_t line = 0;   // 1-based; 0 for the file as a whole
        std::string text;  // the refusal's message
    };

    // The rules of one file. A missing or unreadable file is an empty list; a
    // read error or a line that is not UTF-8 ends the reading quietly. A
    // refused line is skipped and appended to `problems`; the other lines stay.
    // Something other than a regular file at the name (a FIFO, a device, a
    // directory) and a file over kMaxRuleFileSize give no rules and one
    // problem (line 0) with kNotARegularRuleFile / kRuleFileTooLarge.
    static FilterRules read(const std::filesystem::path& file, std::vector<Problem>& problems,
                            const util::LogHook& log = {});
    // The same for rule text already in memory.
    static FilterRules parse(std::string_view text, const std::filesystem::path& file, std::vector<Problem>& problems,
                             const util::LogHook& log = {});

    void add_exclusion(std::string_view written);
    // Refuses a pattern starting with "**": it would force a walk of the
    // whole revision tree.
    std::expected<void, varn_error_set::TracedInternal> add_inclusion(std::string_view written);

    // Literal rules, for paths that come from the engine (changed paths of a
    // merge or a sync): the path and everything below it, with no glob
    // meaning for '*', '?', '[' or '{'. An inclusion also includes the
    // directories leading to it.
    void add_literal_exclusion(const util::RepoPath& path);
    void add_literal_inclusion(const util::RepoPath& path);

    bool matches(const util::RepoPath& path, bool is_dir) const;

    const std::vector<FilterRule>& rules() const noexcept { return rules_; }
    bool empty() const noexcept { return rules_.empty(); }

private:
    void push(std::string pattern, bool include, bool dir_only, bool derived, bool name_only,
              FilterRule::Match match = FilterRule::Match::Glob);
    std::vector<FilterRule> rules_;
};

// The event sent for a path a filter turns away.
struct FilterExcludeEvent {
    enum Reason : uint8_t { Ignore = 0, View = 1 };
    Reason reason = Ignore;
    std::string path;  // as written, not lower-cased
    friend bool operator==(const FilterExcludeEvent&, const FilterExcludeEvent&) = default;
};

class Filter {
public:
    static constexpr uint8_t kIgnore = 1;
    static constexpr uint8_t kView = 2;
    static constexpr std::string_view kIgnoreFile = ".varnignore";
    static constexpr std::string_view kLegacyIgnoreFile = ".wyvignore";
    static constexpr std::string_view kViewFile = "view";

    FilterRules ignore;
    FilterRules view;

    // Rules that always close the ignore set, after the file's rules, so no
    // '!' line can re-include them.
    static void add_builtin_exclusions(FilterRules& rules);

    struct Loaded {
        std::shared_ptr<const Filter> filter;
        std::vector<FilterRules::Problem> problems;
    };
    // Reads both files (either may be missing). Never fails: refused lines
    // come back in `problems` and the built-in exclusions are always there.
    static Loaded load(const std::filesystem::path& ignore_file, const std::filesystem::path& view_file,
                       const util::LogHook& log = {});

    // Ignore set first (bit 0), then view set (bit 1); false for the root and ".".
    bool matches(const util::RepoPath& path, bool is_dir, uint8_t selector) const;
    // The same, and sends an exclude event for the first set that matches
    // (the running call's event sender; its outcome is not looked at).
    bool matches_and_report(const util::RepoPath& path, bool is_dir, uint8_t selector,
                            const std::function<void(FilterExcludeEvent&&)>& send) const;
};

}  // namespace varn_revision::filter
