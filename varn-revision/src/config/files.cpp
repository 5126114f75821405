#include "varn_revision/config/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "varn_base/runtime.hpp"
#include "varn_base/text.hpp"
#include "varn_storage/fs_util.hpp"
#include "varn_storage/loader.hpp"

namespace varn_revision::config {

namespace fs_util = varn_storage::fs_util;
using varn_base::IoError;
using varn_base::IoErrorKind;

std::expected<std::optional<std::string>, IoError> read_text_file(const std::filesystem::path& path) {
    auto bytes = varn_storage::defragment::read_whole_file(path);
    if (!bytes) {
        if (bytes.error().kind() == IoErrorKind::NotFound) return std::nullopt;
        return std::unexpected(std::move(bytes.error()));
    }
    std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!varn_base::is_valid_utf8(text))
        return std::unexpected(IoError::simple(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
    return text;
}

std::expected<void, SaveFailure> replace_text_file(const std::filesystem::path& path, std::string_view text) {
    // A name of its own per save, so that two writers never share one
    // temporary file.
    static std::atomic<uint64_t> counter{0};
    std::filesystem::path tmp = path;
    tmp += fmt::format(".{}-{}.tmp", ::getpid(), counter.fetch_add(1));
    auto fail = [&](SaveStep step, IoError e) {
        ::unlink(tmp.c_str());
        return std::unexpected(SaveFailure{step, std::move(e)});
    };
    {
        auto fd = fs_util::open_file(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC);
        if (!fd) return std::unexpected(SaveFailure{SaveStep::Open, std::move(fd.error())});
        std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        if (auto ok = fs_util::write_all(fd->get(), bytes); !ok) return fail(SaveStep::Write, std::move(ok.error()));
        if (auto ok = fs_util::sync_file(fd->get()); !ok) return fail(SaveStep::Flush, std::move(ok.error()));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(SaveStep::Flush, IoError::last_os_error());
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    if (auto ok = fs_util::sync_dir(folder); !ok) return std::unexpected(SaveFailure{SaveStep::Flush, std::move(ok.error())});
    return {};
}

varn_base::Task<std::expected<void, EngineError>> save_text_file(std::filesystem::path path, std::string text,
                                                                SaveMessages messages) {
    auto job = varn_base::runtime::spawn_blocking(
        [path = std::move(path), text = std::move(text)] { return replace_text_file(path, text); });
    auto joined = co_await std::move(job);
    if (!joined)
        co_return std::unexpected(varn_error_set::foreign_error(
            IoError::custom(IoErrorKind::Other, "background task failed"), messages.open));
    if (*joined) co_return std::expected<void, EngineError>{};
    SaveFailure& f = joined->error();
    const std::string_view message = f.step == SaveStep::Open    ? messages.open
                                     : f.step == SaveStep::Write ? messages.write
                                                                 : messages.flush;
    co_return std::unexpected(varn_error_set::foreign_error(std::move(f.error), message));
}

}  // namespace varn_revision::config
