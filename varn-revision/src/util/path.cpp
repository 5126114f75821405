#include "varn_revision/util/path.hpp"

#include "varn_revision/error_events.hpp"
#include "varn_revision/runtime.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "varn_base/io_error.hpp"
#include "varn_base/panic.hpp"
#include "varn_base/text.hpp"
#include "varn_revision/util/lower.hpp"

namespace varn_revision::util {
namespace {

// The site of this module's own internal failures.
constexpr varn_error_set::Site kPathSite{"varn-revision/src/util/path", 14, 1};

// Offsets are only ever set at the text's ends, at '/' bytes and right after
// them. Text that is not UTF-8 (accepted unchecked by `from_str`) may hold a
// continuation byte there, so those places always count as boundaries.
bool is_boundary(std::string_view s, uint64_t at) noexcept {
    return at == 0 || at == s.size() || s[at - 1] == '/' || (static_cast<unsigned char>(s[at]) & 0xC0) != 0x80;
}

std::string_view checked_range(std::string_view s, uint64_t start, uint64_t end) {
    // A range anywhere else is a broken invariant, not bad input.
    if (start > end || end > s.size() || !is_boundary(s, start) || !is_boundary(s, end))
        varn_base::fatal("repository path range is not on character boundaries");
    return s.substr(start, end - start);
}

// One pass from the left over non-overlapping occurrences, no rescanning.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, from.size(), from) == 0) {
            out.append(to);
            i += from.size();
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

void strip_leading(std::string& s, std::string_view pair) {
    size_t i = 0;
    while (s.compare(i, pair.size(), pair) == 0) i += pair.size();
    s.erase(0, i);
}

PathError invalid_path(std::string text, std::source_location where = std::source_location::current()) {
    return PathError(varn_error_set::error(kind::InvalidPath{std::move(text)}, where));
}

}  // namespace

// ---- PathBuilder ----

PathBuilder& PathBuilder::push(std::string_view component) {
    if (component.empty()) return *this;
    if (!text_.empty() && text_.back() != '/') text_.push_back('/');
    text_.append(component);
    if (!lower_.empty() && lower_.back() != '/') lower_.push_back('/');
    append_lower(lower_, component);
    return *this;
}

PathBuilder& PathBuilder::pop() {
    if (text_.empty()) return *this;
    size_t pos = text_.rfind('/');
    if (pos == std::string::npos) {
        clear();
        return *this;
    }
    text_.resize(pos);
    size_t lpos = lower_.rfind('/');
    if (lpos != std::string::npos) lower_.resize(lpos);
    return *this;
}

RepoPath PathBuilder::push_name(std::string_view name) && {
    push(name);
    return RepoPath::from_builder(std::move(*this));
}

// ---- RepoPath ----

namespace {
constexpr size_t kBlockHeader = 2 * sizeof(uint64_t);

uint64_t block_len(const char* block, size_t which) {
    uint64_t v;
    std::memcpy(&v, block + which * sizeof(uint64_t), sizeof v);
    return v;
}
}  // namespace

RepoPath::RepoPath() : RepoPath(over({}, {})) {}

RepoPath RepoPath::over_parts(std::initializer_list<std::string_view> text,
                              std::initializer_list<std::string_view> lower) {
    uint64_t lens[2] = {0, 0};
    for (auto t : text) lens[0] += t.size();
    for (auto l : lower) lens[1] += l.size();
    auto block = std::make_shared_for_overwrite<char[]>(kBlockHeader + lens[0] + lens[1]);
    std::memcpy(block.get(), lens, sizeof lens);
    char* out = block.get() + kBlockHeader;
    for (auto part : {text, lower})
        for (auto piece : part) {
            if (!piece.empty()) std::memcpy(out, piece.data(), piece.size());
            out += piece.size();
        }
    return RepoPath(std::move(block), 0, lens[0], 0, lens[1]);
}

std::string_view RepoPath::shared_text() const noexcept {
    const char* b = shared_.get();
    return {b + kBlockHeader, block_len(b, 0)};
}

std::string_view RepoPath::shared_lower() const noexcept {
    const char* b = shared_.get();
    return {b + kBlockHeader + block_len(b, 0), block_len(b, 1)};
}

RepoPath RepoPath::from_builder(PathBuilder&& builder) { return over(builder.text_, builder.lower_); }

RepoPath RepoPath::from_str(std::string_view text) { return over(text, to_lower(text)); }

std::expected<PathBuilder, PathError> RepoPath::normalize_separators_builder(std::string_view text) {
    if (!varn_base::is_valid_utf8(text)) return std::unexpected(invalid_path(varn_base::lossy_utf8(text)));
    if (text.size() >= 2 && (text.starts_with("..") || text[1] == ':'))
        return std::unexpected(invalid_path(std::string(text)));
    size_t lead = text.find_first_not_of('/');
    std::string s(lead == std::string_view::npos ? std::string_view() : text.substr(lead));
    std::replace(s.begin(), s.end(), '\\', '/');
    s = replace_all(s, "//", "/");
    strip_leading(s, "./");
    PathBuilder b;
    if (s.empty() || s == ".") return b;
    b.push(s);
    return b;
}

std::expected<RepoPath, PathError> RepoPath::normalize_separators(std::string_view text) {
    auto b = normalize_separators_builder(text);
    if (!b) return std::unexpected(std::move(b.error()));
    return from_builder(std::move(*b));
}

PathBuilder RepoPath::join_builder(const RepoPath& parent, std::string_view name) {
    std::string_view pt = parent.as_str();
    std::string_view pl = parent.lower_str();
    if (name.empty()) return PathBuilder(std::string(pt), std::string(pl));
    std::string lname = to_lower(name);
    bool sep = !pt.empty();
    std::string text;
    text.reserve(pt.size() + sep + name.size());
    text.append(pt);
    if (sep) text.push_back('/');
    text.append(name);
    std::string lower;
    lower.reserve(pl.size() + sep + lname.size());
    lower.append(pl);
    if (sep) lower.push_back('/');
    lower.append(lname);
    return PathBuilder(std::move(text), std::move(lower));
}

RepoPath RepoPath::join(const RepoPath& parent, std::string_view name) {
    if (name.empty()) return parent;
    std::string lname = to_lower(name);
    std::string_view sep = parent.is_root() ? "" : "/";
    return over_parts({parent.as_str(), sep, name}, {parent.lower_str(), sep, lname});
}

PathBuilder RepoPath::join_normalized_builder(std::string_view a, std::string_view b) {
    if (a.ends_with('/')) a.remove_suffix(1);
    if (b.starts_with('/')) b.remove_prefix(1);
    PathBuilder out;
    out.push(a);
    out.push(b);
    return out;
}

RepoPath RepoPath::join_normalized(std::string_view a, std::string_view b) {
    return from_builder(join_normalized_builder(a, b));
}

std::string_view RepoPath::as_str() const { return checked_range(shared_text(), text_start_, text_end_); }
std::string_view RepoPath::lower_str() const { return checked_range(shared_lower(), lower_start_, lower_end_); }

std::string_view RepoPath::file_name() const {
    std::string_view t = as_str();
    size_t pos = t.rfind('/');
    return pos == std::string_view::npos ? t : t.substr(pos + 1);
}

std::string_view RepoPath::file_name_lower() const {
    std::string_view t = lower_str();
    size_t pos = t.rfind('/');
    return pos == std::string_view::npos ? t : t.substr(pos + 1);
}

std::optional<std::string_view> RepoPath::parent_str() const {
    std::string_view t = as_str();
    size_t pos = t.rfind('/');
    if (pos == std::string_view::npos) return std::nullopt;
    return t.substr(0, pos);
}

std::expected<std::filesystem::path, PathError> RepoPath::to_fs_path(const std::filesystem::path& base) const {
    std::string_view t = as_str();
    if (t.empty()) return base;
    // Joining would replace the base (absolute text) or climb out of it.
    if (t.front() == '/' || t.find('\0') != std::string_view::npos)
        return std::unexpected(invalid_path(std::string(t)));
    size_t start = 0;
    while (start <= t.size()) {
        size_t end = t.find('/', start);
        if (end == std::string_view::npos) end = t.size();
        if (t.substr(start, end - start) == "..") return std::unexpected(invalid_path(std::string(t)));
        start = end + 1;
    }
    return base / std::filesystem::path(std::string(t));
}

RepoPath& RepoPath::pop() {
    std::string_view t = as_str();
    size_t pos = t.rfind('/');
    if (pos == std::string_view::npos) {
        text_end_ = text_start_;
        lower_end_ = lower_start_;
        return *this;
    }
    text_end_ = text_start_ + pos;
    std::string_view l = lower_str();
    size_t lpos = l.rfind('/');
    lower_end_ = lower_start_ + (lpos == std::string_view::npos ? 0 : lpos);
    return *this;
}

std::string_view RepoPath::pop_first() {
    std::string_view t = as_str();
    if (t.empty()) return t;
    size_t pos = t.find('/');
    std::string_view first = pos == std::string_view::npos ? t : t.substr(0, pos);
    if (pos != std::string_view::npos && pos + 1 != t.size()) {
        text_start_ += pos + 1;
        std::string_view l = lower_str();
        size_t lpos = l.find('/');
        lower_start_ = lpos == std::string_view::npos ? lower_end_ : lower_start_ + lpos + 1;
    } else {
        text_start_ = text_end_;
        lower_start_ = lower_end_;
    }
    return first;
}

RepoPath RepoPath::with_suffix(std::string_view suffix) const {
    if (suffix.empty()) return *this;
    std::string lsuffix = to_lower(suffix);
    return over_parts({as_str(), suffix}, {lower_str(), lsuffix});
}

PathBuilder RepoPath::into_builder() && {
    PathBuilder b{std::string(as_str()), std::string(lower_str())};
    shared_.reset();
    return b;
}

bool RepoPath::starts_with(std::string_view prefix, std::string_view path) {
    if (prefix == path) return true;
    return path.size() > prefix.size() && path[prefix.size()] == '/' && path.starts_with(prefix);
}

bool RepoPath::overlaps(std::string_view a, std::string_view b) {
    if (a.empty() || b.empty()) return true;
    std::string_view shorter = a.size() <= b.size() ? a : b;
    std::string_view longer = a.size() <= b.size() ? b : a;
    size_t n = shorter.size();
    if (!is_boundary(longer, n)) return false;
    if (longer.compare(0, n, shorter) != 0) return false;
    if (longer.size() == n) return true;
    return longer[n] == '/';
}

std::vector<RepoPath> RepoPath::reduce_to_roots(std::vector<RepoPath> paths) {
    for (const auto& p : paths)
        if (p.is_root()) return {};
    std::stable_sort(paths.begin(), paths.end());
    std::vector<RepoPath> kept;
    kept.reserve(paths.size());
    auto is_kept = [&](std::string_view text) {
        auto it = std::lower_bound(kept.begin(), kept.end(), text,
                                   [](const RepoPath& k, std::string_view t) { return k.as_str() < t; });
        return it != kept.end() && it->as_str() == text;
    };
    for (auto& p : paths) {
        // Kept paths are sorted, so each ancestor (and an equal path) is found
        // by search; byte order puts names like "a-b" between "a" and "a/b".
        std::string_view t = p.as_str();
        bool covered = is_kept(t);
        for (size_t pos = t.find('/'); !covered && pos != std::string_view::npos; pos = t.find('/', pos + 1))
            covered = is_kept(t.substr(0, pos));
        if (!covered) kept.push_back(std::move(p));
    }
    return kept;
}

std::expected<void, PathError> check_node_name(std::string_view name) {
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
        return std::unexpected(invalid_path(std::string(name)));
    return {};
}

// ---- PathWalker ----

PathWalker::PathWalker(std::vector<RepoPath> paths) : paths_(std::move(paths)) {
    std::stable_sort(paths_.begin(), paths_.end());
}

std::optional<RepoPath> PathWalker::next() {
    for (;;) {
        if (current_.is_root()) {
            if (position_ == paths_.size()) return std::nullopt;
            current_ = paths_[paths_.size() - 1 - position_];
            built_.clear();
            ++position_;
        }
        built_.push(current_.pop_first());
        std::string_view b = built_.text();
        std::string_view p = last_.text();
        if (RepoPath::overlaps(b, p) && b.size() <= p.size()) continue;
        last_ = PathBuilder(std::string(b), std::string(built_.lower()));
        return RepoPath::over(b, built_.lower());
    }
}

// ---- placement among roots ----

std::optional<RootPlacement> locate_path_in_roots(std::string_view path, const std::vector<std::string_view>& roots) {
    if (roots.empty()) return std::nullopt;
    if (path.empty()) {
        Contains all;
        for (size_t i = 0; i < roots.size(); ++i) all.indices.push_back(i);
        return all;
    }
    for (size_t i = 0; i < roots.size(); ++i) {
        std::string_view r = roots[i];
        if (r.empty()) continue;
        if (r == path) return Inside{i, {}};
        if (r.size() < path.size() && path.starts_with(r) && path[r.size()] == '/')
            return Inside{i, std::string(path.substr(r.size() + 1))};
    }
    Contains below;
    for (size_t i = 0; i < roots.size(); ++i) {
        std::string_view r = roots[i];
        if (!r.empty() && r.size() > path.size() && r.starts_with(path) && r[path.size()] == '/')
            below.indices.push_back(i);
    }
    if (below.indices.empty()) return std::nullopt;
    return below;
}

// ---- file-system paths ----

std::string normalize_fs_path(std::string text) {
    text = replace_all(text, "\\\\?\\", "");
    text = replace_all(text, "\\\\.\\", "");
    std::replace(text.begin(), text.end(), '\\', '/');
    text = replace_all(text, "//", "/");
    text = replace_all(text, "/./", "/");
    if (text.size() <= 1) return text;
    if (text.starts_with("./")) {
        strip_leading(text, "./");
        if (text.size() < 2) return text;
    }
    while (text.ends_with("/.")) text.resize(text.size() - 2);
    if (text.find("..") == std::string::npos) return text;

    bool rooted = text.starts_with('/');
    std::vector<std::string_view> parts;
    std::string_view t = text;
    size_t start = 0;
    while (start <= t.size()) {
        size_t end = t.find('/', start);
        if (end == std::string_view::npos) end = t.size();
        std::string_view part = t.substr(start, end - start);
        start = end + 1;
        if (part.empty()) continue;
        if (part != "..") {
            parts.push_back(part);
        } else if (parts.empty() || parts.back() == "..") {
            parts.push_back(part);
        } else if (parts.size() == 1 && parts[0].size() == 2 && parts[0][1] == ':') {
            // a drive is never removed
        } else {
            parts.pop_back();
        }
    }
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) joined.push_back('/');
        joined.append(parts[i]);
    }
    if (rooted) {
        // A rooted path never climbs above its root.
        strip_leading(joined, "../");
        if (joined == "..") joined.clear();
        joined.insert(joined.begin(), '/');
    }
    return joined;
}

std::expected<std::filesystem::path, PathError> to_absolute_path(std::string_view text,
                                                                 const std::filesystem::path* base) {
    std::string n = normalize_fs_path(std::string(text));
    if (n.starts_with('/')) return std::filesystem::path(std::move(n));
    if (base != nullptr) return *base / n;
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    std::expected<std::filesystem::path, varn_base::IoError> current =
        ec ? std::expected<std::filesystem::path, varn_base::IoError>(
                 std::unexpected(varn_base::IoError::from_error_code(ec)))
           : std::expected<std::filesystem::path, varn_base::IoError>(std::move(cwd));
    // The OS error goes to the log; the caller sees the engine's own text.
    auto resolved = log_io_failure(std::move(current), PathError(varn_error_set::TracedInternal::internal(
                                                           "failed to get current working directory", kPathSite)));
    if (!resolved) return std::unexpected(std::move(resolved).error());
    return *resolved / n;
}

std::expected<std::filesystem::path, PathError> to_absolute_path_in_call(std::string_view text,
                                                                         std::string_view call_working_dir) {
    if (!call_working_dir.empty()) {
        std::filesystem::path base(call_working_dir);
        return to_absolute_path(text, &base);
    }
    return to_absolute_path(text, nullptr);
}

std::string call_working_directory() {
    auto ctx = runtime::try_execution_context();
    return ctx ? ctx->globals.working_directory : std::string();
}

std::expected<std::filesystem::path, PathError> to_absolute_path_in_call(std::string_view text) {
    return to_absolute_path_in_call(text, call_working_directory());
}

std::expected<PathBuilder, PathError> RepoPath::from_user_path_builder(std::string_view root,
                                                                       std::string_view user_path,
                                                                       std::string_view call_working_dir) {
    if (user_path.empty() || user_path == ".") return PathBuilder();
    if (user_path.find('\0') != std::string_view::npos) return std::unexpected(invalid_path(std::string(user_path)));
    auto absolute_text = [&](std::string_view p) -> std::expected<std::string, PathError> {
        if (p.starts_with('/')) return normalize_fs_path(std::string(p));
        auto abs = to_absolute_path_in_call(p, call_working_dir);
        if (!abs) return std::unexpected(std::move(abs.error()));
        return normalize_fs_path(abs->native());
    };
    auto user = absolute_text(user_path);
    if (!user) return std::unexpected(std::move(user.error()));
    auto base = absolute_text(root);
    if (!base) return std::unexpected(std::move(base.error()));
    std::string_view r = *base;
    while (r.size() > 1 && r.ends_with('/')) r.remove_suffix(1);
    std::string_view u = *user;
    // Inside means equal to the root or continuing it at a component boundary;
    // the cut then lies on a '/' byte, never inside a character.
    bool inside = r == "/" ? u.starts_with('/') : (u.starts_with(r) && (u.size() == r.size() || u[r.size()] == '/'));
    if (!inside) return std::unexpected(invalid_path(std::string(u)));
    std::string_view rest = r == "/" ? u : u.substr(r.size());
    while (rest.starts_with('/')) rest.remove_prefix(1);
    if (!varn_base::is_valid_utf8(rest)) return std::unexpected(invalid_path(varn_base::lossy_utf8(u)));
    PathBuilder b;
    if (rest.empty() || rest == ".") return b;
    b.push(rest);
    return b;
}

std::expected<RepoPath, PathError> RepoPath::from_user_path(std::string_view root, std::string_view user_path,
                                                            std::string_view call_working_dir) {
    auto b = from_user_path_builder(root, user_path, call_working_dir);
    if (!b) return std::unexpected(std::move(b.error()));
    return from_builder(std::move(*b));
}

void insertion_sort_by_key(std::vector<std::pair<uint64_t, uint32_t>>& pairs, size_t from) {
    if (from == 0) from = 1;
    for (size_t i = from; i < pairs.size(); ++i) {
        auto v = pairs[i];
        size_t j = i;
        while (j > 0 && pairs[j - 1].first > v.first) {
            pairs[j] = pairs[j - 1];
            --j;
        }
        pairs[j] = v;
    }
}

}  // namespace varn_revision::util
