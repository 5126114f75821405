#pragma once
// Stored states built node by node in an in-memory store, for the tests of
// lookups, link crossings, walks, discard and comparison.
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "varn_base/log.hpp"
#include "varn_revision/name_hash.hpp"
#include "varn_revision/state/tree.hpp"

namespace state_fixture {

using namespace varn_revision;
using varn_base::Address;
using varn_base::Hash;

struct MemoryStore {
    std::map<Address, std::vector<uint8_t>> content;
    std::mutex mu;

    Hash put(std::span<const uint8_t> bytes) {
        Hash h = Hash::of(bytes);
        put_at(h, bytes);
        return h;
    }
    // Stores bytes under a hash that is not theirs (a damaged store).
    void put_at(const Hash& h, std::span<const uint8_t> bytes) {
        std::lock_guard lk(mu);
        content[Address::from_hash(h)].assign(bytes.begin(), bytes.end());
    }
    immutable::ContentReader reader() {
        return [this](const Address& a, uint64_t max) -> std::expected<std::vector<uint8_t>, StoreError> {
            std::lock_guard lk(mu);
            auto it = content.find(a);
            if (it == content.end()) return varn_error_set::fail(varn_error_set::kind::AddressNotFound{a});
            if (it->second.size() > max) return varn_error_set::fail(varn_error_set::kind::Oversized{"too large"});
            return it->second;
        };
    }
};

// Stores whatever a state writes.
struct Writes {
    MemoryStore& store;
    immutable::ContentWriter writer() {
        return [this](const Address& a, std::span<const uint8_t> bytes) -> std::expected<void, StoreError> {
            std::lock_guard lk(store.mu);
            store.content[a].assign(bytes.begin(), bytes.end());
            return {};
        };
    }
};

// Stores `b` (damaged or not) with `names` as the only block of a state and
// returns the state record's hash.
inline Hash store_block_state(MemoryStore& store, node::NodeBlockData& b, std::span<const uint8_t> names) {
    b.set_name_table_hash(store.put(names));
    const Hash block = store.put(b.bytes);
    auto tree = state::TreeRecord::empty_tree();
    tree.set_block_count(1);
    tree.set_node_block_list_hash(store.put(state::encode_block_list(std::span(&block, 1))));
    state::StateHeader h;
    h.set_tree_address(store.put(tree.bytes));
    auto stored = state::encode_state_header(h);
    state::le::store_u32(&stored.bytes[4], 2);
    return store.put(stored.bytes);
}

// One node of a tree being built; its id is its slot in block 0 (slot 0 is
// the root). Children are chained in the order they are added.
struct PlannedNode {
    std::string name;
    uint16_t flags = 0;
    uint32_t parent = 0;
    Address address{};
    uint32_t link_child = 0;  // a link's target node in the linked state
};

class TreeBuilder {
public:
    TreeBuilder() { nodes_.push_back({"", 0, node::INVALID, {}, 0}); }
    uint32_t dir(uint32_t parent, std::string name, uint16_t extra = 0) {
        return add({std::move(name), extra, parent});
    }
    uint32_t file(uint32_t parent, std::string name, uint16_t extra = 0) {
        return add({std::move(name), uint16_t(0x1 | extra), parent});
    }
    uint32_t link(uint32_t parent, std::string name, const Hash& target, const state::Id16& context,
                  uint32_t target_node = 0) {
        PlannedNode s{std::move(name), 0x2, parent, {}, target_node};
        s.address.hash = target;
        s.address.context.bytes = context;
        return add(std::move(s));
    }
    uint32_t add(PlannedNode s) {
        nodes_.push_back(std::move(s));
        return uint32_t(nodes_.size() - 1);
    }
    // The block image with its names and chains.
    std::pair<std::unique_ptr<node::NodeBlockData>, std::vector<uint8_t>> image() const {
        auto b = node::NodeBlockData::new_empty(0);
        std::vector<uint8_t> names;
        std::vector<node::Node> recs(nodes_.size());
        for (size_t i = 0; i < nodes_.size(); ++i) {
            const PlannedNode& s = nodes_[i];
            node::Node& n = recs[i];
            n.flags = s.flags;
            n.parent = i == 0 ? 0 : s.parent;
            n.name_offset = uint32_t(names.size());
            n.name_length = uint32_t(s.name.size());
            n.name_hash = node_name_hash(s.name);
            n.address = s.address;
            n.child = s.flags & 0x2 ? s.link_child : node::INVALID;
            n.sibling = node::INVALID;
            names.insert(names.end(), s.name.begin(), s.name.end());
        }
        // Chain children in insertion order.
        std::map<uint32_t, uint32_t> last;
        for (size_t i = 1; i < nodes_.size(); ++i) {
            const uint32_t p = nodes_[i].parent;
            if (auto it = last.find(p); it != last.end())
                recs[it->second].sibling = uint32_t(i);
            else
                recs[p].child = uint32_t(i);
            last[p] = uint32_t(i);
        }
        for (size_t i = 0; i < recs.size(); ++i) b->set_node(i, recs[i]);
        b->set_used(uint32_t(nodes_.size()));
        return {std::move(b), std::move(names)};
    }
    // Stores the block, its names, the tree and the state record; returns
    // the state record's bytes (to store under another hash) and its hash.
    Hash store(MemoryStore& store, const Hash& link_list = {}) const { return store.put(record(store, link_list)); }
    std::vector<uint8_t> record(MemoryStore& store, const Hash& link_list = {}) const {
        auto [b, names] = image();
        if (!names.empty()) b->set_name_table_hash(store.put(names));
        const Hash block = store.put(b->bytes);
        auto tree = state::TreeRecord::empty_tree();
        tree.set_block_count(1);
        tree.set_node_block_list_hash(store.put(state::encode_block_list(std::span(&block, 1))));
        state::StateHeader h;
        h.set_tree_address(store.put(tree.bytes));
        h.set_link_list_hash(link_list);
        auto stored = state::encode_state_header(h);
        state::le::store_u32(&stored.bytes[4], 2);
        return {stored.bytes.begin(), stored.bytes.end()};
    }
    PlannedNode& operator[](uint32_t id) { return nodes_[id]; }

private:
    std::vector<PlannedNode> nodes_;
};

inline state::RepositoryHandle repository(MemoryStore& store, state::Id16 context = {}) {
    auto r = std::make_shared<state::StateRepository>();
    r->context = context;
    r->reader = store.reader();
    return r;
}

// Adds a node through the state's allocation (its name hash from `name`).
inline std::expected<uint32_t, EngineError> add(const state::StateHandle& s, MemoryStore& store, uint32_t parent,
                                                std::string_view name, uint16_t flags) {
    node::Node rec;
    rec.flags = flags;
    rec.name_hash = node_name_hash(name);
    rec.child = 0;
    return s->allocate_node(store.reader(), parent, name, rec);
}

inline state::StateHandle load(MemoryStore& store, const Hash& signature) {
    return *state::State::read_state_data(store.reader(), signature);
}

inline state::Id16 id16(uint8_t b) {
    state::Id16 out{};
    out.fill(b);
    return out;
}

// Log lines of the state's own targets, kept as (level, "target: message")
// while a `LogCapture` is in scope.
inline std::mutex logged_mu;
inline std::vector<std::pair<uint32_t, std::string>> logged;

inline void capture(uint32_t level, const char* target, size_t target_len, const char* message, size_t message_len) {
    std::lock_guard lk(logged_mu);
    const std::string_view t(target, target_len);
    if (t.starts_with("varn_revision::state"))
        logged.emplace_back(level, fmt::format("{}: {}", t, std::string_view(message, message_len)));
}

struct LogCapture {
    LogCapture() {
        std::lock_guard lk(logged_mu);
        logged.clear();
        varn_base::log::install(&capture, varn_base::log::kDebug);
    }
    ~LogCapture() { varn_base::log::install(nullptr, 0); }
    std::vector<std::pair<uint32_t, std::string>> lines() const {
        std::lock_guard lk(logged_mu);
        return logged;
    }
};

}  // namespace state_fixture
