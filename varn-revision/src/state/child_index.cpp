#include "varn_revision/state/child_index.hpp"

#include <mutex>

namespace varn_revision::state {

std::optional<uint32_t> ChildHashTable::find(uint64_t hash) const noexcept {
    if (entries_.empty()) return std::nullopt;
    const size_t mask = entries_.size() - 1;
    for (size_t i = size_t(hash) & mask;; i = (i + 1) & mask) {
        const Entry& e = entries_[i];
        if (e.id == 0) return std::nullopt;
        if (e.hash == hash) return e.id;
    }
}

void ChildHashTable::add_first(uint64_t hash, uint32_t id) {
    if (node::ends_chain(id)) return;
    // At most half full, so that probes stay short and always end.
    if ((count_ + 1) * 2 > entries_.size()) grow();
    const size_t mask = entries_.size() - 1;
    for (size_t i = size_t(hash) & mask;; i = (i + 1) & mask) {
        Entry& e = entries_[i];
        if (e.id == 0) {
            e = {hash, id};
            ++count_;
            return;
        }
        if (e.hash == hash) return;
    }
}

void ChildHashTable::grow() {
    std::vector<Entry> old = std::move(entries_);
    entries_.assign(old.empty() ? 16 : old.size() * 2, Entry{});
    count_ = 0;
    for (const Entry& e : old)
        if (e.id != 0) add_first(e.hash, e.id);
}

ChildIndex::Found ChildIndex::lookup(uint32_t directory, uint64_t epoch) {
    {
        std::shared_lock lk(mu_);
        if (map_epoch_ == epoch) {
            auto it = directories_.find(directory);
            if (it != directories_.end()) return {it->second.prefix, true};
        }
    }
    std::unique_lock lk(mu_);
    if (map_epoch_ != epoch) {
        // A lookup of an older epoch than the map's changes nothing.
        if (epoch < map_epoch_ || epoch_.load(std::memory_order_acquire) != epoch) return {nullptr, false};
        directories_.clear();
        map_epoch_ = epoch;
    }
    auto [it, added] = directories_.try_emplace(directory);
    return {it->second.prefix, !added};
}

void ChildIndex::publish(uint32_t directory, uint64_t epoch, const std::shared_ptr<const ChildPrefix>& previous,
                         std::shared_ptr<const ChildPrefix> next) {
    std::unique_lock lk(mu_);
    // The walk's records are only known current when no change came since
    // the epoch was read, which was before the walk.
    if (epoch_.load(std::memory_order_acquire) != epoch) return;
    if (map_epoch_ != epoch) {
        directories_.clear();
        map_epoch_ = epoch;
    }
    auto& slot = directories_[directory];
    if (slot.prefix != previous && slot.prefix && slot.prefix->walked >= next->walked) return;
    slot.prefix = std::move(next);
}

}  // namespace varn_revision::state
