#pragma once
// File steps the immutable and the mutable store's bucket files share:
// resetting a damaged file, repairing its sorted index, and writing a bucket
// through a temporary file. The stores keep their own texts and pass them in.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "varn_base/io_error.hpp"
#include "varn_base/log.hpp"
#include "varn_storage/failpoint.hpp"
#include "varn_storage/fs_util.hpp"
#include "varn_storage/local/group_work.hpp"

namespace varn_storage::local::bucket_file {

// Which bucket kind a message names, and where its lines go.
struct Texts {
    std::string_view target;     // log target
    std::string_view kind;       // "immutable" / "mutable"
    std::string_view aftermath;  // what a reset leaves behind, ending the reset warning
};

// A damaged file loses its entries: logged, removed, and read as empty. A
// file that cannot be removed fails with `remove_failure`.
template <class Contents, class Error>
std::expected<Contents, Error> reset_corrupt(const std::filesystem::path& path, const std::string& reason,
                                             const Texts& texts, std::string_view remove_failure) {
    varn_base::log::write(varn_base::log::kWarn, texts.target,
                          "Resetting corrupt {} bucket {} after deserialize failure: {}. Bucket lookup state lost; {}",
                          texts.kind, path.string(), reason, texts.aftermath);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(Error(varn_error_set::foreign_error(varn_base::IoError::last_os_error(), remove_failure)));
    return Contents{};
}

// The lookups rely on an index that lists every entry once, in key order. A
// file whose index breaks this keeps its entries: the index is rebuilt from
// them (logged) and the bucket marked for rewriting. With `distinct`, two
// entries under one key cannot be repaired: false.
template <class Contents, class Compare>
bool repair_index(Contents& c, Compare compare, bool distinct, const Texts& texts, const std::filesystem::path& path) {
    if (index_is_sound(c.entries, c.index, compare)) return true;
    std::vector<uint32_t> order = key_order(c.entries, compare);
    if (distinct)
        for (size_t i = 1; i < order.size(); ++i)
            if (compare(c.entries.get(order[i - 1]), c.entries.get(order[i])) == 0) return false;
    varn_base::log::write(varn_base::log::kWarn, texts.target,
                          "Rebuilding the sorted index of {} bucket {}: it does not list every entry once in key order",
                          texts.kind, path.string());
    c.index = {};
    for (uint32_t v : order) c.index.push(v);
    c.needs_rewrite = true;
    return true;
}

// The context message of each failing step of a bucket write, and the
// failpoints around it.
struct WriteSteps {
    std::string_view open, header, index, entries, sync, rename;
    std::string_view count_mismatch;  // entries and index of different lengths
    std::string_view mid_write;       // failpoint between the index and the entries
    std::string_view after_rename;    // failpoint once the file is in place
};

// Writes {u32 version, 0, u32 count, 0}, the index and the entries to
// `<path>.tmp` and renames it over `path`, so a crash at any instant leaves
// the old or the new bucket; `durable` adds the file sync (the folder is
// synced by the caller). A failed write removes the temporary file.
template <class Error, class Bucket>
std::expected<void, Error> write_via_temp(const std::filesystem::path& path, const Bucket& bucket, uint32_t version,
                                          bool durable, const WriteSteps& steps) {
    using varn_base::IoError;
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    // A new group folder is made durable in its parent before a bucket file
    // is renamed into it.
    (void)fs_util::create_dirs_durable(path.parent_path());
    auto cleanup = [&] {
        if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
            varn_base::log::write(varn_base::log::kWarn, "varn_storage::local::immutable_store",
                                  "Failed to remove temporary file {}: {}", tmp.string(),
                                  IoError::last_os_error().to_string());
    };
    auto fail = [&](IoError e, std::string_view message) -> std::expected<void, Error> {
        cleanup();
        return std::unexpected(Error(varn_error_set::foreign_error(std::move(e), message)));
    };
    {
        auto fd = fs_util::open_file(tmp, O_WRONLY | O_CREAT | O_TRUNC);
        if (!fd) return fail(fd.error(), steps.open);
        if (bucket.entries.len() != bucket.index.len()) {
            cleanup();
            return std::unexpected(Error::internal(steps.count_mismatch));
        }
        uint8_t header[16] = {};
        const uint32_t count = static_cast<uint32_t>(bucket.entries.len());
        std::memcpy(header, &version, 4);
        std::memcpy(header + 8, &count, 4);
        if (auto r = fs_util::write_all(fd->get(), header); !r) return fail(r.error(), steps.header);
        if (auto r = bucket.index.write_to(fd->get()); !r) return fail(r.error(), steps.index);
        failpoint::hit(steps.mid_write);
        if (auto r = bucket.entries.write_to(fd->get()); !r) return fail(r.error(), steps.entries);
        if (durable)
            if (auto r = fs_util::sync_file(fd->get()); !r) return fail(r.error(), steps.sync);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(IoError::last_os_error(), steps.rename);
    failpoint::hit(steps.after_rename);
    return {};
}

}  // namespace varn_storage::local::bucket_file
