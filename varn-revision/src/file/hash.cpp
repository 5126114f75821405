#include "varn_revision/file/hash.hpp"

#include <sys/stat.h>

#include "varn_base/fs/entry_kind.hpp"
#include "varn_base/io_error.hpp"
#include "varn_base/log.hpp"
#include "varn_base/runtime.hpp"
#include "varn_revision/immutable/hash_file.hpp"

namespace varn_revision::file {

namespace {

constexpr std::string_view kErrorTarget = "varn_revision::error";
constexpr std::string_view kNotAccessible = "path does not exist or is not accessible";

struct Measured {
    bool regular = false;
    uint64_t size = 0;
};

// The entry itself, not what a link points to: a link is not a file here.
std::expected<Measured, varn_base::IoError> measure(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(varn_base::IoError::last_os_error());
    return Measured{varn_base::fs::entry_kind(st.st_mode) == varn_base::fs::EntryKind::File, static_cast<uint64_t>(std::max<off_t>(st.st_size, 0))};
}

}  // namespace

varn_base::Task<std::expected<void, EngineError>> hash(immutable::ContentTarget target, std::vector<std::string> paths,
                                                       std::function<void(varn::VarnFileHashEventData&&)> send) {
    for (const std::string& path : paths) {
        auto job = varn_base::runtime::spawn_blocking([path] { return measure(path); });
        auto joined = co_await std::move(job);
        std::expected<Measured, varn_base::IoError> measured =
            joined ? std::move(*joined)
                   : std::unexpected(varn_base::IoError::simple(varn_base::IoErrorKind::Other, "task failed"));
        if (!measured) {
            varn_base::log::write(varn_base::log::kError, kErrorTarget, "{}: {}", kNotAccessible,
                                  measured.error().to_string());
            co_return varn_error_set::fail(varn_error_set::kind::InvalidArguments{std::string(kNotAccessible)});
        }
        if (!measured->regular) co_return std::unexpected(EngineError::internal("path is not a file"));
        auto hashing = immutable::hash_file(target, path, std::nullopt, std::nullopt);
        auto hashed = co_await std::move(hashing);
        if (!hashed)
            co_return std::unexpected(
                varn_error_set::forward_error<EngineError>(std::move(hashed.error()), "hashing file"));
        send(varn::VarnFileHashEventData{path, measured->size, *hashed});
    }
    co_return std::expected<void, EngineError>{};
}

}  // namespace varn_revision::file
