#include "varn_revision/filter/filter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "varn_base/fs/entry_kind.hpp"
#include "varn_base/fs/fd.hpp"
#include "varn_base/text.hpp"
#include "varn_revision/util/lower.hpp"

namespace varn_revision::filter {
namespace {

std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

std::string strip_slashes_lower(std::string_view w) {
    while (w.starts_with('/')) w.remove_prefix(1);
    while (w.ends_with('/')) w.remove_suffix(1);
    return util::to_lower(w);
}

// A glob without any special character is compared as text.
bool has_glob_syntax(std::string_view p) { return p.find_first_of("*?[{\\") != std::string_view::npos; }

}  // namespace

bool FilterRule::test(std::string_view text) const {
    switch (match) {
        case Match::LiteralExact:
            return text == pattern;
        case Match::LiteralTree:
            return util::RepoPath::starts_with(pattern, text);
        case Match::Glob:
            break;
    }
    if (plain) {
        if (text.size() != pattern.size()) return false;
        for (size_t i = 0; i < text.size(); ++i)
            if (text[i] != pattern[i] && !(text[i] == '\\' && pattern[i] == '/')) return false;
        return true;
    }
    return glob.matches(text);
}

void FilterRules::push(std::string pattern, bool include, bool dir_only, bool derived, bool name_only,
                       FilterRule::Match match) {
    FilterRule r;
    r.plain = !has_glob_syntax(pattern);
    if (match == FilterRule::Match::Glob && !r.plain) r.glob = util::Glob(pattern);
    r.pattern = std::move(pattern);
    r.include = include;
    r.dir_only = dir_only;
    r.derived = derived;
    r.name_only = name_only;
    r.match = match;
    rules_.push_back(std::move(r));
}

void FilterRules::add_exclusion(std::string_view w) {
    bool dir_only = w.ends_with('/');
    bool anchored = w.starts_with('/');
    std::string p = strip_slashes_lower(w);
    bool name_only = !anchored && p.find('/') == std::string::npos && p != "**";
    bool descend = (!name_only || dir_only) && !p.ends_with('*');
    std::string below = p + "/**";
    push(std::move(p), false, dir_only, false, name_only);
    if (descend) push(std::move(below), false, false, true, false);
}

std::expected<void, varn_error_set::TracedInternal> FilterRules::add_inclusion(std::string_view w) {
    if (w.size() >= 2 && w.starts_with("**"))
        return std::unexpected(varn_error_set::TracedInternal::internal(
            "filter inclusions cannot start with ** as that will force traversal of the entire revision tree",
            varn_error_set::Location::from(std::source_location::current())));
    bool dir_only = w.ends_with('/');
    bool anchored = w.starts_with('/');
    std::string p = strip_slashes_lower(w);
    bool name_only = !anchored && p.find('/') == std::string::npos;
    if (!name_only) {
        for (size_t pos = p.find('/'); pos != std::string::npos; pos = p.find('/', pos + 1))
            push(p.substr(0, pos), true, true, true, false);
    }
    bool descend = !name_only && !p.ends_with('*');
    std::string below = p + "/**";
    push(std::move(p), true, dir_only, false, name_only);
    if (descend) push(std::move(below), true, false, true, false);
    return {};
}

void FilterRules::add_literal_exclusion(const util::RepoPath& path) {
    if (path.is_root()) return;
    std::string p(path.lower_str());
    while (p.ends_with('/')) p.pop_back();
    push(std::move(p), false, false, false, false, FilterRule::Match::LiteralTree);
}

void FilterRules::add_literal_inclusion(const util::RepoPath& path) {
    if (path.is_root()) return;
    std::string p(path.lower_str());
    while (p.ends_with('/')) p.pop_back();
    for (size_t pos = p.find('/'); pos != std::string::npos; pos = p.find('/', pos + 1))
        push(p.substr(0, pos), true, true, true, false, FilterRule::Match::LiteralExact);
    push(std::move(p), true, false, false, false, FilterRule::Match::LiteralTree);
}

bool FilterRules::matches(const util::RepoPath& path, bool is_dir) const {
    std::string_view text = path.as_str();
    if (text.empty() || text == ".") return false;
    std::string_view t = path.lower_str();
    std::string_view n = path.file_name_lower();
    bool state = false;
    for (const auto& r : rules_) {
        if (r.include != state) continue;
        if (r.dir_only && !is_dir) continue;
        if (r.test(r.name_only ? n : t)) state = !state;
    }
    return state;
}

FilterRules FilterRules::parse(std::string_view text, const std::filesystem::path& file, std::vector<Problem>& problems,
                               const util::LogHook& log) {
    FilterRules out;
    bool any_inclusion = false;
    bool any_exclusion = false;
    size_t line_no = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++line_no;
        if (!varn_base::is_valid_utf8(raw)) break;
        std::string_view line = trim(raw);
        if (line.empty() || line.starts_with('#')) continue;
        bool include = false;
        while (line.starts_with('!')) {
            include = !include;
            line.remove_prefix(1);
        }
        if (line.size() > 1 && line.starts_with("\\!")) line.remove_prefix(1);
        if (include) {
            auto added = out.add_inclusion(line);
            if (!added) {
                problems.push_back(Problem{file, line_no, added.error().to_string()});
                continue;
            }
            any_inclusion = true;
        } else {
            out.add_exclusion(line);
            any_exclusion = true;
        }
    }
    if (any_inclusion && !any_exclusion)
        log.log(util::LogLevel::Warn, kLogTarget, [] { return std::string(kInclusionsOnlyWarning); });
    return out;
}

FilterRules FilterRules::read(const std::filesystem::path& file, std::vector<Problem>& problems,
                              const util::LogHook& log) {
    // Non-blocking: a FIFO at the name must not hang the load. Only a regular
    // file (also behind a link) is read, and only up to the cap, so neither a
    // device such as /dev/zero nor a huge file can exhaust memory.
    int raw;
    do {
        raw = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return {};
    varn_base::fs::Fd fd(raw);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return {};
    if (varn_base::fs::entry_kind(st.st_mode) != varn_base::fs::EntryKind::File) {
        problems.push_back(Problem{file, 0, std::string(kNotARegularRuleFile)});
        return {};
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxRuleFileSize) {
        problems.push_back(Problem{file, 0, std::string(kRuleFileTooLarge)});
        return {};
    }
    std::string content;
    content.reserve(static_cast<size_t>(st.st_size));
    char buf[8192];
    bool failed = false;
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            failed = true;
            break;
        }
        if (n == 0) break;
        content.append(buf, static_cast<size_t>(n));
        if (content.size() > kMaxRuleFileSize) {
            // Grew while being read.
            problems.push_back(Problem{file, 0, std::string(kRuleFileTooLarge)});
            return {};
        }
    }
    if (failed) {
        // A read error keeps what was read up to the last whole line.
        size_t last = content.rfind('\n');
        content.resize(last == std::string::npos ? 0 : last);
    }
    return parse(content, file, problems, log);
}

void Filter::add_builtin_exclusions(FilterRules& rules) {
    for (std::string_view p : {".wyv", ".varn", "*~mine", "*~theirs", "*~base", "*.~varntemp"}) rules.add_exclusion(p);
}

Filter::Loaded Filter::load(const std::filesystem::path& ignore_file, const std::filesystem::path& view_file,
                            const util::LogHook& log) {
    auto f = std::make_shared<Filter>();
    Loaded out;
    f->ignore = FilterRules::read(ignore_file, out.problems, log);
    add_builtin_exclusions(f->ignore);
    f->view = FilterRules::read(view_file, out.problems, log);
    out.filter = std::move(f);
    return out;
}

bool Filter::matches(const util::RepoPath& path, bool is_dir, uint8_t selector) const {
    if (path.is_root()) return false;
    if ((selector & kIgnore) && ignore.matches(path, is_dir)) return true;
    if ((selector & kView) && view.matches(path, is_dir)) return true;
    return false;
}

bool Filter::matches_and_report(const util::RepoPath& path, bool is_dir, uint8_t selector,
                                const std::function<void(FilterExcludeEvent&&)>& send) const {
    if (path.is_root()) return false;
    std::optional<FilterExcludeEvent::Reason> reason;
    if ((selector & kIgnore) && ignore.matches(path, is_dir))
        reason = FilterExcludeEvent::Ignore;
    else if ((selector & kView) && view.matches(path, is_dir))
        reason = FilterExcludeEvent::View;
    if (!reason) return false;
    if (send) send(FilterExcludeEvent{*reason, path.to_string()});
    return true;
}

}  // namespace varn_revision::filter
