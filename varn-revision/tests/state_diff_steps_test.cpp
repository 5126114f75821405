// The one-sided step of the tree diff: loading a child with its path, where
// a name that cannot be read and a path the filter excludes both give
// nothing, without failing the diff; and the named child iteration, which
// skips a child whose name cannot be read.
#include <gtest/gtest.h>

#include <mutex>

#include "state_tree_fixture.hpp"
#include "varn_base/log.hpp"
#include "varn_revision/state/walk.hpp"

using namespace state_fixture;
using util::RepoPath;

TEST(StateDiffSteps, LoadNodeSkipsUnreadableNamesAndFilteredPaths) {
    MemoryStore store;
    TreeBuilder t;
    const uint32_t d = t.dir(0, "d");
    const uint32_t ok = t.file(d, "ok");
    const uint32_t bad = t.file(d, "bad\xff");
    const uint32_t hidden = t.file(d, "hidden");
    auto s = load(store, t.store(store));

    auto repo = std::make_shared<state::StateRepository>(*repository(store));
    auto f = std::make_shared<filter::Filter>();
    f->ignore.add_literal_exclusion(RepoPath::from_str("d/hidden"));
    repo->filter = f;
    std::vector<filter::FilterExcludeEvent> excluded;
    repo->send_exclude = [&](filter::FilterExcludeEvent&& e) { excluded.push_back(std::move(e)); };
    state::RepositoryHandle handle = repo;
    const RepoPath parent = RepoPath::from_str("d");

    LogCapture capture_logs;
    auto loaded = state::diff::load_node(handle, s, parent, ok, 0x1);
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_EQ((*loaded)->path.to_string(), "d/ok");
    EXPECT_EQ((*loaded)->record.flags & 0x1, 0x1);

    auto unreadable = state::diff::load_node(handle, s, parent, bad, 0x1);
    ASSERT_TRUE(unreadable.has_value());
    EXPECT_FALSE(unreadable->has_value());
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].first, varn_base::log::kWarn);
    EXPECT_TRUE(logged[0].second.starts_with(
        fmt::format("varn_revision::state::diff: Skipping node {} with invalid name: ", bad)))
        << logged[0].second;

    auto filtered = state::diff::load_node(handle, s, parent, hidden, 0x1);
    ASSERT_TRUE(filtered.has_value());
    EXPECT_FALSE(filtered->has_value());
    ASSERT_EQ(excluded.size(), 1u);
    EXPECT_EQ(excluded[0].path, "d/hidden");
    // Without the filter's selection bit the path passes.
    auto unselected = state::diff::load_node(handle, s, parent, hidden, 0);
    ASSERT_TRUE(unselected.has_value() && unselected->has_value());
    EXPECT_EQ(excluded.size(), 1u);
    EXPECT_EQ(logged.size(), 1u);

    // A block that cannot be read fails the step.
    EXPECT_FALSE(state::diff::load_node(handle, s, parent, node::make_id(9, 0), 0).has_value());
}

TEST(StateNamedEntries, AChildWithAnUnreadableNameIsSkippedWithOneWarning) {
    MemoryStore store;
    TreeBuilder t;
    const uint32_t d = t.dir(0, "d");
    const uint32_t first = t.file(d, "first");
    const uint32_t bad = t.file(d, "bad\xff");
    const uint32_t last = t.file(d, "last");
    auto s = load(store, t.store(store));
    auto repo = repository(store);
    ASSERT_EQ(*state::State::child_node_ids(s, repo, d), (std::vector<uint32_t>{first, bad, last}));

    LogCapture capture_logs;
    auto it = state::State::named_entries(s, repo, d);
    ASSERT_TRUE(it.has_value());
    std::vector<std::pair<uint32_t, std::string>> seen;
    for (;;) {
        auto next = it->next();
        ASSERT_TRUE(next.has_value());
        if (!*next) break;
        seen.emplace_back((*next)->id, (*next)->name);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, std::string>>{{first, "first"}, {last, "last"}}));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].first, varn_base::log::kWarn);
    EXPECT_TRUE(logged[0].second.starts_with(
        fmt::format("varn_revision::state: Skipping node {} with invalid name: ", bad)))
        << logged[0].second;
}
