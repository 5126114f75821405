#include "varn_storage/packstore.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>

#include "varn_base/log.hpp"
#include "varn_storage/failpoint.hpp"

namespace varn_storage::packstore {

using varn_base::Bytes;
using varn_base::IoError;
using varn_error_set::context_foreign;
using varn_error_set::fmt_msg;
using varn_error_set::foreign_error;

namespace {
constexpr std::string_view kTarget = "varn_storage::packstore";

std::optional<uint32_t> parse_id(std::string_view name) {
    if (name.starts_with('+')) name.remove_prefix(1);
    if (name.empty()) return std::nullopt;
    for (char c : name)
        if (c < '0' || c > '9') return std::nullopt;
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
    if (ec != std::errc() || p != name.data() + name.size()) return std::nullopt;
    return v;
}

std::unexpected<PackStoreError> pack_internal(std::string_view message) {
    return std::unexpected(PackStoreError::internal(message));
}
std::unexpected<PackStoreError> pack_internal_text(std::string text) {
    return std::unexpected(PackStoreError::from_error(std::move(text)));
}
}  // namespace

bool PackRetry::wait() {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    delay_ms = std::min(max_delay_ms, delay_ms * 2);
    ++attempts;
    return attempts < max_attempts;
}

Packstore::Packstore(std::optional<std::filesystem::path> folder, uint64_t writable_target, SizeCallback on_load,
                     ExtentFloor floor)
    : writable_target_(writable_target ? writable_target : 1), on_load_(std::move(on_load)), floor_(std::move(floor)) {
    if (folder) dir_ = *folder / "pack";
}

size_t Packstore::file_count() {
    std::shared_lock l(files_lock_);
    return files_.size();
}
size_t Packstore::writable_count() {
    std::shared_lock l(writable_lock_);
    return writable_.size();
}

std::expected<void, PackStoreError> Packstore::ensure_writable_locked() {
    while (writable_.size() < writable_target_) {
        auto pf = std::make_unique<PackFile>();
        const uint32_t id = static_cast<uint32_t>(files_.size() + 1);
        pf->id = id;
        if (!dir_) {
            pf->in_memory = true;
        } else {
            auto path = *dir_ / std::to_string(id);
            // Never truncate: a file of this id that the list does not know
            // yet still holds payloads.
            auto fd = fs_util::open_file(path, O_RDWR | O_CREAT | O_EXCL);
            uint64_t size = 0;
            if (fd) dir_unsynced_.store(true, std::memory_order_release);
            if (!fd && fd.error().kind() == varn_base::IoErrorKind::AlreadyExists) {
                fd = fs_util::open_regular(path, O_RDWR);
                if (fd) {
                    off_t end = ::lseek(fd->get(), 0, SEEK_END);
                    if (end < 0)
                        return std::unexpected(PackStoreError(
                            foreign_error(IoError::last_os_error(), fmt_msg("Failed seeking to packstore file end {}", path.string()))));
                    size = static_cast<uint64_t>(end);
                }
            }
            if (!fd)
                return std::unexpected(
                    PackStoreError(foreign_error(fd.error(), fmt_msg("Failed opening packstore file {}", path.string()))));
            pf->fd = std::move(*fd);
            pf->size = size;
        }
        const bool takes_appends = pf->size < kPackfileWriteLimit;
        files_.push_back(std::move(pf));
        if (takes_appends) writable_.push_back(id);
    }
    return {};
}

std::expected<void, PackStoreError> Packstore::load() {
    std::unique_lock fl(files_lock_);
    std::unique_lock wl(writable_lock_);
    if (loaded_) return {};
    uint64_t total = 0;
    if (dir_) {
        std::error_code ec;
        if (!std::filesystem::is_directory(*dir_, ec)) {
            auto created = fs_util::create_dirs(*dir_);
            if (!created)
                return std::unexpected(PackStoreError(
                    foreign_error(created.error(), fmt_msg("Failed to create packstore directory {}", dir_->string()))));
            std::lock_guard pl(parents_lock_);
            unsynced_parents_.insert(unsynced_parents_.end(), created->begin(), created->end());
        }
        std::filesystem::directory_iterator it(*dir_, ec), end;
        if (ec)
            return std::unexpected(PackStoreError(foreign_error(
                IoError::from_error_code(ec), fmt_msg("Failed to read packstore directory {}", dir_->string()))));
        uint32_t max_id = 0;
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code sec;
            if (!it->is_regular_file(sec) || sec) continue;
            auto id = parse_id(it->path().filename().string());
            if (!id) continue;
            if (*id > kMaxPackId) {
                varn_base::log::write(varn_base::log::kWarn, kTarget, "Ignoring pack file {} beyond id {}",
                                      it->path().string(), kMaxPackId);
                continue;
            }
            max_id = std::max(max_id, *id);
        }
        // Files that index entries point into count even when missing: a new
        // file of that id would take appends under the old entries.
        std::vector<uint64_t> floor;
        if (floor_) floor = floor_();
        if (floor.size() > kMaxPackId) floor.resize(kMaxPackId);
        max_id = std::max(max_id, static_cast<uint32_t>(floor.size()));
        std::vector<std::unique_ptr<PackFile>> opened;
        std::vector<uint32_t> writable;
        for (uint32_t id = 1; id <= max_id; ++id) {
            auto path = *dir_ / std::to_string(id);
            // A gap becomes an empty file; an existing file is never truncated.
            auto fd = fs_util::open_regular(path, O_RDWR);
            if (!fd && fd.error().kind() == varn_base::IoErrorKind::NotFound) {
                fd = fs_util::open_file(path, O_RDWR | O_CREAT | O_NOFOLLOW);
                if (fd) dir_unsynced_.store(true, std::memory_order_release);
            }
            if (!fd)
                return std::unexpected(
                    PackStoreError(foreign_error(fd.error(), fmt_msg("Failed opening packstore file {}", path.string()))));
            off_t endpos = ::lseek(fd->get(), 0, SEEK_END);
            if (endpos < 0)
                return std::unexpected(PackStoreError(foreign_error(
                    IoError::last_os_error(), fmt_msg("Failed seeking to packstore file end {}", path.string()))));
            auto pf = std::make_unique<PackFile>();
            pf->fd = std::move(*fd);
            pf->size = static_cast<uint64_t>(endpos);
            pf->id = id;
            const uint64_t referenced = id <= floor.size() ? floor[id - 1] : 0;
            if (pf->size < referenced)
                varn_base::log::write(varn_base::log::kWarn, kTarget,
                                      "Pack file {} is shorter than its entries say ({} < {} bytes); it takes no new "
                                      "payloads",
                                      path.string(), pf->size, referenced);
            else if (pf->size < kPackfileWriteLimit)
                writable.push_back(id);
            total += pf->size;
            opened.push_back(std::move(pf));
        }
        // Only a complete load is kept: a failed one is tried again whole.
        files_ = std::move(opened);
        writable_ = std::move(writable);
    }
    loaded_ = true;
    (void)ensure_writable_locked();
    wl.unlock();
    fl.unlock();
    if (on_load_ && total != 0) on_load_(total);
    return {};
}

std::expected<void, PackStoreError> Packstore::load_if_empty() {
    {
        std::shared_lock l(files_lock_);
        if (loaded_) return {};
    }
    return load();
}

std::expected<std::pair<uint32_t, uint32_t>, PackStoreError> Packstore::store(const Bytes& payload) {
    if (payload.empty()) return pack_internal("Failed to store invalid zero sized buffer");
    if (auto r = load_if_empty(); !r) return std::unexpected(std::move(r.error()));
    std::pair<uint32_t, uint32_t> place;
    bool full = false;
    uint32_t full_id = 0;
    {
        std::shared_lock fl(files_lock_);
        PackFile* file = nullptr;
        std::unique_lock<std::shared_mutex> file_lock;
        {
            std::shared_lock wl(writable_lock_);
            const size_t n = writable_.size();
            if (n == 0) return pack_internal("No more packfiles");
            size_t s = (reinterpret_cast<uintptr_t>(payload.data()) + payload.size()) % n;
            for (size_t i = 0; i < n; ++i, s = (s + 1) % n) {
                PackFile* f = files_[writable_[s] - 1].get();
                std::unique_lock<std::shared_mutex> l(f->lock, std::try_to_lock);
                if (l.owns_lock()) {
                    file = f;
                    file_lock = std::move(l);
                    break;
                }
                file = f;
            }
        }
        if (!file_lock.owns_lock()) file_lock = std::unique_lock<std::shared_mutex>(file->lock);
        // A file retired while this append waited takes no more appends.
        if (file->size >= kPackfileWriteLimit) {
            file_lock.unlock();
            fl.unlock();
            return store(payload);
        }
        place = {static_cast<uint32_t>(file->size), file->id};
        file->unsynced.store(true, std::memory_order_release);
        if (file->in_memory) {
            auto& m = file->memory;
            if (m.capacity() - m.size() < payload.size() && m.capacity() - m.size() < 4194304)
                m.reserve(m.size() + 4194304 + payload.size());
            m.insert(m.end(), payload.data(), payload.data() + payload.size());
        } else {
            auto data = payload.span();
            size_t half = data.size() / 2;
            auto r = fs_util::pwrite_all(file->fd.get(), data.first(half), file->size);
            if (r) {
                failpoint::hit("mid_pack_append");
                r = fs_util::pwrite_all(file->fd.get(), data.subspan(half), file->size + half);
            }
            PackRetry retry;
            while (!r) {
                if (r.error().kind() == varn_base::IoErrorKind::WriteZero)
                    return pack_internal_text(
                        fmt::format("Failed writing to packstore file, wrote {} of {} bytes", 0, payload.size()));
                if (!retry.wait())
                    return std::unexpected(PackStoreError(foreign_error(r.error(), "Failed writing to packstore file")));
                r = fs_util::pwrite_all(file->fd.get(), data, file->size);
            }
        }
        file->size += payload.size();
        if (file->size >= kPackfileWriteLimit) {
            full = true;
            full_id = file->id;
        }
    }
    if (full) retire(full_id);
    return place;
}

void Packstore::retire(uint32_t id) {
    std::unique_lock fl(files_lock_);
    std::unique_lock wl(writable_lock_);
    for (size_t i = 0; i < writable_.size(); ++i) {
        if (writable_[i] == id) {
            writable_[i] = writable_.back();
            writable_.pop_back();
            break;
        }
    }
    (void)ensure_writable_locked();
}

std::expected<Bytes, PackStoreError> Packstore::read(uint32_t pack_file, uint32_t pack_offset, uint32_t size) {
    if (size == 0) return Bytes{};
    if (pack_file == 0) return pack_internal("Invalid packfile");
    if (auto r = load_if_empty(); !r) return std::unexpected(std::move(r.error()));
    std::shared_lock fl(files_lock_);
    if (pack_file - 1 >= files_.size()) return pack_internal("Invalid packfile");
    PackFile& f = *files_[pack_file - 1];
    std::shared_lock l(f.lock);
    if (f.id != pack_file) return pack_internal("Packfile ID mismatch index");
    if (f.in_memory) {
        if (uint64_t{pack_offset} + size > f.memory.size())
            return pack_internal("Failed reading from packstore buffer, boundary violation");
        return Bytes::copy_of(std::span<const uint8_t>(f.memory.data() + pack_offset, size));
    }
    std::vector<uint8_t> buf(size);
    size_t got = 0;
    PackRetry retry;
    while (got < size) {
        ssize_t n = ::pread(f.fd.get(), buf.data() + got, size - got, static_cast<off_t>(uint64_t{pack_offset} + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            IoError e = IoError::last_os_error();
            if (!retry.wait()) return std::unexpected(PackStoreError(foreign_error(e, "Failed reading from packstore file")));
            continue;
        }
        if (n == 0)
            return pack_internal_text(fmt::format("Failed reading from packstore file, read {} of {} bytes", got, size));
        got += static_cast<size_t>(n);
    }
    return Bytes::from_vector(std::move(buf));
}

std::expected<void, PackStoreError> Packstore::obliterate(uint32_t pack_file, uint32_t pack_offset, uint32_t size) {
    std::vector<uint8_t> zeros(size);
    if (auto r = load_if_empty(); !r) return std::unexpected(std::move(r.error()));
    std::shared_lock fl(files_lock_);
    if (pack_file == 0 || pack_file - 1 >= files_.size()) return pack_internal("Invalid packfile");
    PackFile& f = *files_[pack_file - 1];
    std::unique_lock l(f.lock);
    if (f.id != pack_file) return pack_internal("Packfile ID mismatch index");
    f.unsynced.store(true, std::memory_order_release);
    if (f.in_memory) {
        if (uint64_t{pack_offset} + size <= f.memory.size()) std::fill_n(f.memory.begin() + pack_offset, size, 0);
        return {};
    }
    auto r = fs_util::pwrite_all(f.fd.get(), zeros, pack_offset);
    PackRetry retry;
    while (!r) {
        if (!retry.wait()) return std::unexpected(PackStoreError(foreign_error(r.error(), "Failed writing to packstore file")));
        r = fs_util::pwrite_all(f.fd.get(), zeros, pack_offset);
    }
    (void)fs_util::sync_file(f.fd.get());
    return {};
}

std::expected<uint64_t, PackStoreError> Packstore::size() {
    if (auto r = load_if_empty(); !r) return std::unexpected(std::move(r.error()));
    std::shared_lock fl(files_lock_);
    uint64_t total = 0;
    for (auto& f : files_) {
        std::shared_lock l(f->lock);
        total += f->size;
    }
    return total;
}

std::expected<void, PackStoreError> Packstore::sync_unsynced() {
    std::optional<PackStoreError> first;
    bool synced_any = false;
    {
        std::shared_lock fl(files_lock_);
        for (auto& f : files_) {
            std::shared_lock l(f->lock);
            bool was = true;
            if (!f->unsynced.compare_exchange_strong(was, false, std::memory_order_acq_rel)) continue;
            if (f->in_memory) continue;
            synced_any = true;
            fs_util::IoResult r = failpoint::fails("pack_sync")
                                      ? fs_util::IoResult(std::unexpected(IoError::from_errno(EIO)))
                                      : fs_util::sync_file(f->fd.get());
            if (!r) {
                f->unsynced.store(true, std::memory_order_release);
                if (!first)
                    first.emplace(foreign_error(
                        r.error(), fmt_msg("Failed to sync packstore file {}", (*dir_ / std::to_string(f->id)).string())));
            }
        }
    }
    // A new file's name (and its new folders) must outlive a power cut
    // before anything points into it.
    if (!dir_ || !(synced_any || dir_sync_failed_.load(std::memory_order_acquire))) {
        if (first) return std::unexpected(std::move(*first));
        return {};
    }
    const bool files_failed = first.has_value();
    {
        std::lock_guard pl(parents_lock_);
        while (!unsynced_parents_.empty() && !first) {
            if (auto r = fs_util::sync_dir(unsynced_parents_.front()); !r)
                first.emplace(foreign_error(
                    r.error(), fmt_msg("Failed to sync packstore directory {}", unsynced_parents_.front().string())));
            else
                unsynced_parents_.erase(unsynced_parents_.begin());
        }
    }
    if (dir_unsynced_.exchange(false, std::memory_order_acq_rel)) {
        auto r = failpoint::fails("pack_dir_sync") ? fs_util::IoResult(std::unexpected(IoError::from_errno(EIO)))
                                                   : fs_util::sync_dir(*dir_);
        if (!r) {
            dir_unsynced_.store(true, std::memory_order_release);
            if (!first)
                first.emplace(
                    foreign_error(r.error(), fmt_msg("Failed to sync packstore directory {}", dir_->string())));
        }
    }
    if (first && !files_failed) dir_sync_failed_.store(true, std::memory_order_release);
    if (!first) dir_sync_failed_.store(false, std::memory_order_release);
    if (first) return std::unexpected(std::move(*first));
    return {};
}

std::expected<uint64_t, PackStoreError> Packstore::begin_compaction(uint32_t id) {
    if (!dir_) return pack_internal("No more packfiles");
    if (id == 0) return pack_internal("Invalid packfile");
    if (auto r = load_if_empty(); !r) return std::unexpected(std::move(r.error()));
    uint64_t size = 0;
    {
        std::shared_lock fl(files_lock_);
        if (id - 1 >= files_.size()) return pack_internal("No more packfiles");
        PackFile& f = *files_[id - 1];
        std::shared_lock l(f.lock);
        size = f.size;
    }
    retire(id);
    return size;
}

std::expected<void, PackStoreError> Packstore::truncate_compacted(uint32_t id) {
    {
        std::shared_lock wl(writable_lock_);
        if (std::find(writable_.begin(), writable_.end(), id) != writable_.end()) {
            varn_base::log::write(varn_base::log::kWarn, kTarget, "Tried truncating a writeable packfile {}", id);
            return pack_internal("Cannot truncate a writeable packfile");
        }
    }
    std::unique_lock fl(files_lock_);
    const size_t n = files_.size();
    if (id == 0 || id - 1 >= n) return pack_internal("Invalid packfile");
    if (id != n || id <= writable_target_) {
        PackFile& f = *files_[id - 1];
        {
            std::unique_lock l(f.lock);
            f.unsynced.store(false, std::memory_order_release);
            if (f.in_memory) {
                f.memory.clear();
                f.memory.shrink_to_fit();
            } else {
                if (f.size != 0) {
                    (void)::ftruncate(f.fd.get(), 0);
                    (void)fs_util::sync_file(f.fd.get());
                }
            }
            f.size = 0;
        }
        fl.unlock();
        varn_base::log::write(varn_base::log::kDebug, kTarget, "Truncated compacted packfile {} to zero", id);
        std::unique_lock wl(writable_lock_);
        if (std::find(writable_.begin(), writable_.end(), id) == writable_.end()) writable_.push_back(id);
        return {};
    }
    std::unique_ptr<PackFile> last = std::move(files_.back());
    files_.pop_back();
    last.reset();
    if (dir_) {
        auto path = *dir_ / std::to_string(id);
        varn_base::log::write(varn_base::log::kDebug, kTarget, "Discard compacted and truncated packfile {}", path.string());
        (void)fs_util::remove_file(path);
    }
    return {};
}

bool Packstore::has_unsynced() {
    if (dir_sync_failed_.load(std::memory_order_acquire)) return true;
    std::shared_lock fl(files_lock_);
    for (auto& f : files_)
        if (!f->in_memory && f->unsynced.load(std::memory_order_acquire)) return true;
    return false;
}

bool has_old_buckets(const std::filesystem::path& index_dir) {
    std::error_code ec;
    std::filesystem::directory_iterator groups(index_dir, ec), end;
    for (; !ec && groups != end; groups.increment(ec)) {
        std::error_code sec;
        if (!groups->is_directory(sec) || sec) continue;
        std::filesystem::directory_iterator files(groups->path(), sec);
        for (; !sec && files != end; files.increment(sec)) {
            const std::string name = files->path().filename().string();
            if (name.size() < 6 || !name.starts_with("index_") || name.ends_with(".new") || name.ends_with(".tmp")) continue;
            auto fd = fs_util::open_regular(files->path());
            if (!fd) continue;
            uint8_t v[4];
            if (!fs_util::read_exact(fd->get(), v)) continue;
            uint32_t version = uint32_t{v[0]} | uint32_t{v[1]} << 8 | uint32_t{v[2]} << 16 | uint32_t{v[3]} << 24;
            if (version < 4) return true;
        }
    }
    return false;
}

}  // namespace varn_storage::packstore
