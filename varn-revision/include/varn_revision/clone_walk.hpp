#pragma once
// Two small parts of a clone: the state its tree walk shares between tasks,
// and the guard that removes, when a dry-run clone ends, the directories the
// clone created.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "varn_base/sync.hpp"

namespace varn_revision {

// A hash map split into independently locked shards. Keys are spread over
// the shards (and hashed inside them) with a per-map random seed.
template <class K, class V, class H = std::hash<K>>
class ShardedMap {
public:
    explicit ShardedMap(size_t shards = 32) : shards_(shards == 0 ? 1 : shards) {
        std::random_device rd;
        seed_ = (static_cast<uint64_t>(rd()) << 32) ^ rd();
        for (auto& s : shards_) s.map = std::unordered_map<K, V, Seeded>(0, Seeded{seed_});
    }

    // Inserts or replaces; the previous value, if any.
    std::optional<V> insert(K key, V value) {
        auto& s = shard(key);
        std::lock_guard lk(s.mu);
        auto [it, fresh] = s.map.try_emplace(std::move(key), std::move(value));
        if (fresh) return std::nullopt;
        std::optional<V> old(std::move(it->second));
        it->second = std::move(value);
        return old;
    }
    std::optional<V> get(const K& key) const {
        auto& s = shard(key);
        std::lock_guard lk(s.mu);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        return it->second;
    }
    std::optional<V> remove(const K& key) {
        auto& s = shard(key);
        std::lock_guard lk(s.mu);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        std::optional<V> v(std::move(it->second));
        s.map.erase(it);
        return v;
    }
    bool contains(const K& key) const { return get(key).has_value(); }
    size_t len() const {
        size_t n = 0;
        for (auto& s : shards_) {
            std::lock_guard lk(s.mu);
            n += s.map.size();
        }
        return n;
    }

private:
    struct Seeded {
        uint64_t seed = 0;
        size_t operator()(const K& k) const {
            uint64_t x = static_cast<uint64_t>(H{}(k)) ^ seed;
            x ^= x >> 33;  // a 64-bit finaliser spreads weak std::hash values
            x *= 0xff51afd7ed558ccdULL;
            x ^= x >> 33;
            return static_cast<size_t>(x);
        }
    };
    struct Shard {
        mutable std::mutex mu;
        std::unordered_map<K, V, Seeded> map;
    };
    Shard& shard(const K& key) const {
        size_t h = Seeded{seed_}(key);
        return shards_[(h >> 7) % shards_.size()];
    }

    mutable std::vector<Shard> shards_;
    uint64_t seed_ = 0;
};

// Files a clone's tree walk may have in flight at once.
inline constexpr size_t kCloneFilesInFlight = 100;

// The state all tasks of one clone's tree walk start with.
struct CloneWalkState {
    CloneWalkState();

    std::shared_ptr<varn_base::sync::Semaphore> file_inflight;
    // Repository path to node id; the walk decides what it records.
    ShardedMap<std::string, uint64_t> nodes;
    std::atomic<uint64_t> files_started{0};
    std::atomic<uint64_t> files_done{0};
    std::atomic<uint64_t> bytes_done{0};
    std::atomic<bool> failed{false};
};

// Removes, when dropped, the working-copy root and the engine folder that
// did not exist when the guard was made - only when enabled (a dry run).
// Only a look-up that says "not found" counts as "did not exist": a
// directory that could not be looked at (permissions, I/O) is never removed.
class CloneCleanupGuard {
public:
    CloneCleanupGuard(std::filesystem::path root, std::filesystem::path engine_folder, bool enabled);
    ~CloneCleanupGuard();
    CloneCleanupGuard(const CloneCleanupGuard&) = delete;
    CloneCleanupGuard& operator=(const CloneCleanupGuard&) = delete;

    bool removes_root() const noexcept { return remove_root_; }
    bool removes_engine_folder() const noexcept { return remove_engine_folder_; }

private:
    std::filesystem::path root_;
    std::filesystem::path engine_folder_;
    bool remove_root_ = false;
    bool remove_engine_folder_ = false;
};

}  // namespace varn_revision
