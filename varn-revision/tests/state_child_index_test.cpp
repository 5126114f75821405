// Lookups served by the directories' child index agree with a walk of the
// chain, however the tree changes between, after and during them.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "state_tree_fixture.hpp"
#include "varn_revision/state/discard.hpp"

using namespace state_fixture;
namespace kind = varn_error_set::kind;

namespace {

// The first child in chain order carrying `hash`, or the failure of the
// chain before it, read through the iteration over the chain (a walk of its
// own, not the lookup under test).
std::expected<std::optional<uint32_t>, std::string> first_in_chain(const state::StateHandle& s,
                                                                   const state::RepositoryHandle& repo, uint32_t dir,
                                                                   uint64_t hash) {
    auto entries = state::State::node_entries(s, repo, dir);
    if (!entries) return std::unexpected(entries.error().to_string());
    for (;;) {
        auto next = entries->next();
        if (!next) return std::unexpected(next.error().to_string());
        if (!*next) return std::nullopt;
        if ((*next)->second.name_hash == hash) return (*next)->first;
    }
}

void expect_lookups_agree(const state::StateHandle& s, const state::RepositoryHandle& repo, uint32_t dir,
                          const std::vector<std::string>& names, int rounds) {
    for (int r = 0; r < rounds; ++r) {
        for (const auto& name : names) {
            const uint64_t h = node_name_hash(name);
            auto want = first_in_chain(s, repo, dir, h);
            auto got = state::State::find_child(s, repo, dir, h);
            if (!want) {
                ASSERT_FALSE(got.has_value()) << name << " round " << r;
                EXPECT_EQ(got.error().to_string(), want.error()) << name << " round " << r;
            } else if (*want) {
                ASSERT_TRUE(got.has_value()) << name << " round " << r << ": " << got.error().to_string();
                EXPECT_EQ(*got, **want) << name << " round " << r;
            } else {
                ASSERT_FALSE(got.has_value()) << name << " round " << r;
                EXPECT_TRUE(got.error().is<kind::NodeNotFound>()) << name;
            }
        }
    }
}

}  // namespace

TEST(StateChildIndex, HashTableKeepsTheFirstChildOfEachHash) {
    state::ChildHashTable t;
    EXPECT_FALSE(t.find(0).has_value());
    // Hashes sharing their low bits probe past each other; 0 is a hash like
    // any other; the ids that end chains are never entered.
    for (uint32_t i = 0; i < 1000; ++i) t.add_first(uint64_t(i) << 40, i + 1);
    t.add_first(uint64_t(5) << 40, 9999);
    t.add_first(77, 0);
    t.add_first(78, node::INVALID);
    EXPECT_EQ(t.size(), 1000u);
    for (uint32_t i = 0; i < 1000; ++i) EXPECT_EQ(t.find(uint64_t(i) << 40), i + 1) << i;
    EXPECT_FALSE(t.find(77).has_value());
    EXPECT_FALSE(t.find(78).has_value());
    EXPECT_FALSE(t.find(1).has_value());
}

TEST(StateChildIndex, LookupsFollowAllocationShadowingAndDiscard) {
    MemoryStore store;
    auto s = state::State::empty();
    auto repo = repository(store);
    const uint32_t dir = *add(s, store, 0, "dir", 0);
    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i) names.push_back("f" + std::to_string(i));
    for (const auto& n : names) ASSERT_TRUE(add(s, store, dir, n, 0x1).has_value());
    names.push_back("missing");
    names.push_back("late");
    // Lookups in random order, repeated: the first walks, the later ones
    // build and extend the index.
    std::mt19937 rng(3);
    std::shuffle(names.begin(), names.end(), rng);
    expect_lookups_agree(s, repo, dir, names, 3);

    // A new child with a taken name comes first in the chain and wins; a
    // new name is found.
    const uint32_t shadow = *add(s, store, dir, "f7", 0x1);
    EXPECT_EQ(*state::State::find_child(s, repo, dir, node_name_hash("f7")), shadow);
    ASSERT_TRUE(add(s, store, dir, "late", 0x1).has_value());
    expect_lookups_agree(s, repo, dir, names, 2);

    // Discarding releases slots (a released record stays in the chain) and
    // the next allocation takes one of them again, which breaks the chain
    // for the names after it.
    ASSERT_TRUE(state::State::discard_node(s, repo, nullptr, shadow, false, true).has_value());
    expect_lookups_agree(s, repo, dir, names, 2);
    const uint32_t reused = *add(s, store, 0, "elsewhere", 0x1);
    EXPECT_EQ(reused, shadow);
    expect_lookups_agree(s, repo, dir, names, 2);
    expect_lookups_agree(s, repo, 0, {"dir", "elsewhere", "f7"}, 2);

    // A state read back from the store answers the same.
    Writes w{store};
    auto sig = s->serialize(store.reader(), w.writer());
    ASSERT_TRUE(sig.has_value());
    auto back = load(store, *sig);
    expect_lookups_agree(back, repo, dir, names, 2);
}

TEST(StateChildIndex, LookupsDuringAllocationSeeEachNodeOnceItIsLinked) {
    MemoryStore store;
    auto s = state::State::empty();
    auto repo = repository(store);
    const uint32_t dir = *add(s, store, 0, "dir", 0);
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(add(s, store, dir, "old" + std::to_string(i), 0x1).has_value());
    constexpr int kNew = 200;
    std::vector<std::atomic<uint32_t>> added(kNew);
    std::atomic<bool> wrong{false};
    std::atomic<bool> done{false};

    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            std::mt19937 rng(r);
            while (!done.load()) {
                const int i = int(rng() % kNew);
                // Read before the lookup: a node linked by then must be found.
                const uint32_t linked = added[i].load();
                auto got = state::State::find_child(s, repo, dir, node_name_hash("new" + std::to_string(i)));
                if (linked != 0 && (!got || *got != linked)) wrong = true;
                auto old = state::State::find_child(s, repo, dir, node_name_hash("old" + std::to_string(i)));
                if (!old) wrong = true;
            }
        });
    }
    for (int i = 0; i < kNew; ++i) {
        auto id = add(s, store, dir, "new" + std::to_string(i), 0x1);
        ASSERT_TRUE(id.has_value());
        added[i] = *id;
    }
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_FALSE(wrong.load());
    std::vector<std::string> names;
    for (int i = 0; i < kNew; ++i) names.push_back("new" + std::to_string(i));
    expect_lookups_agree(s, repo, dir, names, 2);
}
