// The instance registry and the repository metadata record, over real
// in-memory stores.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "varn/events.hpp"
#include "varn/execution_context.hpp"
#include "varn_base/log.hpp"
#include "varn_base/task_local.hpp"
#include "varn_revision/instance/registry.hpp"
#include "varn_revision/metadata.hpp"
#include "varn_revision/repository/metadata.hpp"
#include "varn_revision/repository/stores.hpp"
#include "varn_revision/state/anchors.hpp"
#include "varn_storage/keys.hpp"
#include "varn_testing/fixtures.hpp"
#include "varn_testing/runtime.hpp"
#include "log_capture.hpp"

using namespace varn_revision;
using namespace varn_revision::repository;
using varn_base::Task;
using varn_testing::TestRuntime;
namespace kind = varn_error_set::kind;
namespace fs = std::filesystem;

namespace {

// Counts the flushes of the store behind it.
struct CountingStore : MutableStore {
    explicit CountingStore(std::shared_ptr<MutableStore> inner) : inner(std::move(inner)) {}
    std::shared_ptr<MutableStore> inner;
    std::atomic<int> flushes{0};
    std::atomic<int> stores{0};
    Task<std::expected<MutableValue, StorageError>> load(MutablePartition p, varn_base::Hash k, uint32_t kind) override {
        return inner->load(p, k, kind);
    }
    Task<std::expected<void, StorageError>> store(MutablePartition p, varn_base::Hash k, MutableValue v,
                                                  uint32_t kind) override {
        stores.fetch_add(1);
        return inner->store(p, k, v, kind);
    }
    Task<std::expected<MutableValue, StorageError>> compare_and_swap(MutablePartition p, varn_base::Hash k,
                                                                     uint32_t kind, MutableValue e,
                                                                     MutableValue v) override {
        return inner->compare_and_swap(p, k, kind, e, v);
    }
    Task<std::expected<std::vector<MutableListItem>, StorageError>> list(MutablePartition p, uint32_t kind) override {
        return inner->list(p, kind);
    }
    Task<std::expected<void, StorageError>> flush(bool durable) override {
        flushes.fetch_add(1);
        return inner->flush(durable);
    }
};

struct Repo {
    std::shared_ptr<RepositoryContext> writer;  // holds a write-token slot
    std::shared_ptr<RepositoryContext> reader;  // same stores, no slot
    std::shared_ptr<CountingStore> counting;
};

Task<Repo> make_repo(fs::path working) {
    auto stores = co_await create_in_memory_stores(StoreOpeners::local());
    Repo repo;
    repo.counting = std::make_shared<CountingStore>(MutableHandle::local(stores->second).store());
    auto ctx = std::make_shared<RepositoryContext>();
    ctx->working_path = working;
    ctx->immutable = stores->first;
    ctx->mutable_store = MutableHandle(repo.counting);
    ctx->repository_id[0] = 0x5A;
    ctx->instance_id = InstanceId::generate();
    ctx->write_token = std::make_shared<WriteTokenSlot>();
    repo.writer = ctx;
    repo.reader = std::make_shared<RepositoryContext>(*ctx);
    repo.reader->write_token = nullptr;
    co_return repo;
}

// Whether a message was added anywhere along the error's way.
bool has_context(const varn_error_set::ErrorValue& e, std::string_view message) {
    for (const auto& l : e.trace().locations())
        if (l.context_text() == message) return true;
    return false;
}

template <class T>
T run(TestRuntime& rt, Task<T> t) {
    auto r = rt.run(std::move(t));
    EXPECT_TRUE(r);
    return std::move(*r);
}

InstanceId id_of(uint8_t n) {
    InstanceId id;
    id.bytes[15] = n;
    id.bytes[0] = 0x01;
    return id;
}

// Stores a hand-made instance record (for records the registry would never
// write itself).
Task<bool> store_raw_record(ContextHandle ctx, InstanceId key_id, std::string id_text, std::string path) {
    MetadataBlob record = MetadataBlob::new_64k_buffer();
    record.set_bytes("instance-id", id_text);
    record.set_bytes("path", path);
    auto hash = co_await metadata::write_metadata(record.bytes(), ctx->content_target(), write_options(*ctx));
    if (!hash) co_return false;
    MutableValue v{};
    std::memcpy(v.data(), hash->bytes.data(), 32);
    auto stored = co_await ctx->mutable_store.store(ctx->repository_id, state::instance_metadata_key(key_id.bytes), v);
    co_return stored.has_value();
}

Task<std::expected<uint32_t, EngineError>> prune_in_call(ContextHandle ctx, std::shared_ptr<varn::ExecutionContext> call,
                                                         instance::FolderGone gone) {
    co_return co_await varn_base::task_local::scope(varn_base::task_local::Value::of(call),
                                                    instance::prune_stale(ctx, {}, std::move(gone)));
}

Task<std::optional<MutableValue>> load_item(ContextHandle ctx, MutableItemKey key) {
    co_return co_await handles::load_or_none(ctx->mutable_store, ctx->repository_id, key);
}

}  // namespace

TEST(InstanceRegistry, IdRecoveredByPathOnly) {
    TestRuntime rt;
    varn_testing::TempDir dir;
    auto repo = run(rt, make_repo(dir.path() / "wc"));
    const InstanceId id = id_of(1);
    ASSERT_TRUE(run(rt, instance::register_instance(repo.writer, id, dir.path() / "wc", 1234)));

    auto listed = run(rt, instance::list(repo.reader));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].id, id);
    EXPECT_EQ((*listed)[0].path, (dir.path() / "wc").string());
    EXPECT_EQ((*listed)[0].created, 1234u);

    struct Case {
        const char* name;
        fs::path path;
        bool found;
    };
    std::string upper = (dir.path() / "WC").string();
    const Case cases[] = {
        {"same path", dir.path() / "wc", true},
        {"with a dot step", dir.path() / "." / "wc", true},
        {"with a parent step", dir.path() / "x" / ".." / "wc", true},
        {"other letter case", upper, false},
        {"other folder", dir.path() / "wc2", false},
    };
    for (const auto& c : cases) {
        auto found = run(rt, instance::find_by_path(repo.reader, c.path));
        EXPECT_EQ(found.has_value(), c.found) << c.name;
        if (found) EXPECT_EQ(*found, id) << c.name;
    }

    // A lost id file gets the registered id back; a new folder a new id.
    const fs::path id_file = dir.path() / "instance";
    auto settled = run(rt, instance::settle_id(repo.reader, dir.path() / "wc", id_file));
    ASSERT_TRUE(settled);
    EXPECT_EQ(*settled, id);
    auto on_disk = state::read_instance_id(id_file);
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(*on_disk, id.bytes);
    auto fresh = run(rt, instance::settle_id(repo.reader, upper, id_file));
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, id);
    EXPECT_FALSE(fresh->is_zero());

    // An id file that cannot be written fails the step.
    auto unwritable = run(rt, instance::settle_id(repo.reader, dir.path() / "wc", dir.path() / "no" / "instance"));
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(unwritable.error().to_string().rfind("Failed to write local repository state: failed to write instance ID", 0),
              0u)
        << unwritable.error().to_string();
}

TEST(InstanceRegistry, UndecodableIdsAreInvisible) {
    TestRuntime rt;
    varn_testing::TempDir dir;
    auto repo = run(rt, make_repo(dir.path() / "wc"));
    const std::string good(32, 'a');
    ASSERT_TRUE(run(rt, store_raw_record(repo.writer, id_of(1), good, "/a")));
    ASSERT_TRUE(run(rt, store_raw_record(repo.writer, id_of(2), std::string(31, 'a'), "/b")));
    ASSERT_TRUE(run(rt, store_raw_record(repo.writer, id_of(3), std::string(34, 'a'), "/c")));
    ASSERT_TRUE(run(rt, store_raw_record(repo.writer, id_of(4), std::string(32, 'g'), "/d")));
    ASSERT_TRUE(run(rt, store_raw_record(repo.writer, id_of(5), std::string(32, '0'), "/e")));
    ASSERT_TRUE(run(rt, store_raw_record(repo.writer, id_of(6), std::string(32, 'B'), "/f")));
    auto listed = run(rt, instance::list(repo.reader));
    ASSERT_TRUE(listed);
    std::vector<std::string> paths;
    for (const auto& e : *listed) paths.push_back(e.path);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/f"}));
    EXPECT_FALSE(run(rt, instance::find_by_path(repo.reader, "/b")));
}

TEST(InstanceRegistry, RegistrationNeedsWriteAccessAndHappensOnce) {
    TestRuntime rt;
    varn_testing::TempDir dir;
    auto repo = run(rt, make_repo(dir.path() / "wc"));
    auto refused = run(rt, instance::register_instance(repo.reader, repo.reader->instance_id, dir.path() / "wc", 1));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<kind::WriteRequired>());

    ASSERT_TRUE(rt.run(instance::ensure_registered(repo.writer, 100)));
    ASSERT_TRUE(rt.run(instance::ensure_registered(repo.writer, 200)));
    auto listed = run(rt, instance::list(repo.reader));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].created, 100u);  // the first registration stays
}

TEST(InstanceRegistry, PruneClearsOnlyInstancesWhoseFolderIsGone) {
    TestRuntime rt;
    varn_testing::TempDir dir;
    fs::create_directories(dir.path() / "alive");
    auto repo = run(rt, make_repo(dir.path() / "alive"));
    const InstanceId alive = id_of(1), gone = id_of(2), unreadable = id_of(3), empty = id_of(4);
    ASSERT_TRUE(run(rt, instance::register_instance(repo.writer, alive, dir.path() / "alive", 1)));
    ASSERT_TRUE(run(rt, instance::register_instance(repo.writer, gone, dir.path() / "gone", 2)));
    ASSERT_TRUE(run(rt, instance::register_instance(repo.writer, unreadable, dir.path() / "share", 3)));
    ASSERT_TRUE(run(rt, store_raw_record(repo.writer, empty, empty.to_string(), "")));
    // The gone instance stands on a branch and a revision.
    MutableValue branch{}, anchor{};
    branch[0] = 0xB0;
    anchor[0] = 0xA0;
    auto put = [&](std::string_view item, MutableValue v) {
        return rt.run(repo.writer->mutable_store.store(repo.writer->repository_id,
                                                       state::instance_item_key(item, gone.bytes), v));
    };
    ASSERT_TRUE(put(state::kAnchorCurrentBranch, branch));
    ASSERT_TRUE(put(state::kAnchorCurrent, anchor));
    ASSERT_TRUE(put(state::kAnchorStaged, anchor));

    // "share" answers EACCES: kept; "gone" answers ENOENT: pruned.
    auto answers = [root = dir.path()](const std::string& path) {
        if (path == (root / "share").string()) return false;
        return instance::folder_gone(path);
    };

    // Without write access the stale entry stops the prune, clearing nothing.
    auto call = varn::ExecutionContext::make_default();
    const int flushes_before = repo.counting->flushes.load();
    auto refused = run(rt, prune_in_call(repo.reader, call, answers));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<kind::WriteRequired>());
    EXPECT_EQ(run(rt, instance::list(repo.reader))->size(), 4u);
    EXPECT_TRUE(call->events.take_buffered().empty());

    auto pruned = run(rt, prune_in_call(repo.writer, call, answers));
    ASSERT_TRUE(pruned) << pruned.error().to_string();
    EXPECT_EQ(*pruned, 1u);
    EXPECT_EQ(repo.counting->flushes.load(), flushes_before + 1);
    auto events = call->events.take_buffered();
    ASSERT_EQ(events.size(), 1u);
    const auto* data = events[0].get_if<varn::VarnRepositoryInstanceEventData>();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->instanceId.data, gone.bytes);
    EXPECT_EQ(data->path, (dir.path() / "gone").string());
    EXPECT_EQ(data->branch[0], 0xB0);
    EXPECT_EQ(data->revision.bytes[0], 0xA0);
    EXPECT_EQ(data->stale, 1);
    auto listed = run(rt, instance::list(repo.reader));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 3u);
    for (const auto& e : *listed) EXPECT_NE(e.id, gone);
    for (auto item : {state::kAnchorCurrent, state::kAnchorCurrentBranch, state::kAnchorStaged})
        EXPECT_FALSE(run(rt, load_item(repo.reader, state::instance_item_key(item, gone.bytes)))) << item;

    // Nothing stale any more: nothing cleared, no event, no flush, also
    // without write access.
    auto again = run(rt, prune_in_call(repo.reader, call, answers));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
    EXPECT_EQ(repo.counting->flushes.load(), flushes_before + 1);
    EXPECT_TRUE(call->events.take_buffered().empty());
}

TEST(InstanceRegistry, OnlyNotFoundAnswersMakeAFolderStale) {
    varn_testing::TempDir dir;
    fs::create_directories(dir.path() / "d");
    std::FILE* f = std::fopen((dir.path() / "file").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    struct Case {
        const char* name;
        std::string path;
        bool gone;
    };
    const Case cases[] = {
        {"existing folder", (dir.path() / "d").string(), false},
        {"missing (ENOENT)", (dir.path() / "missing").string(), true},
        {"below a file (ENOTDIR)", (dir.path() / "file" / "x").string(), true},
        {"name too long", (dir.path() / std::string(300, 'n')).string(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(instance::folder_gone(c.path), c.gone) << c.name;
}

// ---- the repository metadata record ----

namespace {

struct MetaConnection : Connection {
    std::atomic<int> lookups{0};
    std::optional<varn_base::Hash> answer;
    std::string remote_url() const override { return "varns://host/r"; }
    std::string identity() const override { return "me"; }
    Task<std::expected<varn_base::Hash, TransportError>> repository_metadata(Id16) override { return fetch(this); }
    static Task<std::expected<varn_base::Hash, TransportError>> fetch(MetaConnection* self) {
        self->lookups.fetch_add(1);
        if (!self->answer) co_return std::unexpected(TransportError(varn_error_set::error(kind::NotFound{})));
        co_return *self->answer;
    }
};

// A record with every entry but those in `skip`.
Task<varn_base::Hash> write_record(ContextHandle ctx, std::vector<std::string> skip, Id16 default_branch,
                                   size_t branch_bytes = 16) {
    auto has = [&](const char* k) { return std::find(skip.begin(), skip.end(), k) == skip.end(); };
    MetadataBlob record = MetadataBlob::new_64k_buffer();
    if (has("name")) record.set_bytes("name", std::string_view("game"));
    if (has("description")) record.set_bytes("description", std::string_view("a game"));
    if (has("default-branch")) {
        std::vector<uint8_t> bytes(branch_bytes, 0);
        std::memcpy(bytes.data(), default_branch.data(), std::min<size_t>(16, branch_bytes));
        record.set("default-branch", bytes, MetadataType::Context);
    }
    if (has("default-branch-name")) record.set_bytes("default-branch-name", std::string_view("main"));
    if (has("creator")) record.set_bytes("creator", std::string_view("ann"));
    if (has("created")) record.set_u64("created", 77);
    auto hash = co_await metadata::write_metadata(record.bytes(), ctx->content_target(), write_options(*ctx));
    co_return *hash;
}

MutableItemKey metadata_item(const Id16& repository) {
    return varn_storage::metadata_key_hash("repository-metadata", repository);
}

}  // namespace

TEST(RepositoryMetadataRecord, LocalFirstThenTheRemoteOnce) {
    TestRuntime rt;
    varn_testing::TempDir dir;
    auto repo = run(rt, make_repo(dir.path()));
    varn_base::Hash remote_hash;
    remote_hash.bytes[0] = 0x77;

    // Offline: the local failure, not a transport error.
    auto offline = run(rt, repository::metadata(repo.reader));
    ASSERT_FALSE(offline);
    EXPECT_TRUE(has_context(offline.error(), "Failed to load repository metadata"))
        << offline.error().to_string();

    // A remote that has no answer: still the local failure.
    auto conn = std::make_shared<MetaConnection>();
    repo.reader->remote = Slot::settled(ConnectOutcome(conn));
    repo.writer->remote = repo.reader->remote;
    auto unanswered = run(rt, repository::metadata(repo.reader));
    ASSERT_FALSE(unanswered);
    EXPECT_TRUE(has_context(unanswered.error(), "Failed to load repository metadata"));

    // Read-only: the remote's hash, nothing kept, asked again next time.
    conn->answer = remote_hash;
    conn->lookups = 0;
    const int stores_before = repo.counting->stores.load();
    for (int i = 0; i < 2; ++i) {
        auto got = run(rt, repository::metadata(repo.reader));
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, remote_hash);
    }
    EXPECT_EQ(conn->lookups.load(), 2);
    EXPECT_EQ(repo.counting->stores.load(), stores_before);

    // With write access: kept, so later calls stay local (even offline).
    auto kept = run(rt, repository::metadata(repo.writer));
    ASSERT_TRUE(kept);
    EXPECT_EQ(conn->lookups.load(), 3);
    repo.reader->remote = Slot::no_remote();
    auto local = run(rt, repository::metadata(repo.reader));
    ASSERT_TRUE(local);
    EXPECT_EQ(*local, remote_hash);
    EXPECT_EQ(conn->lookups.load(), 3);
}

TEST(RepositoryMetadataRecord, EveryEntryIsRequired) {
    TestRuntime rt;
    varn_testing::TempDir dir;
    auto repo = run(rt, make_repo(dir.path()));
    Id16 main{};
    main[0] = 0xD0;
    auto whole = run(rt, write_record(repo.writer, {}, main));
    auto read = run(rt, read_metadata_record(repo.reader, whole));
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->name, "game");
    EXPECT_EQ(read->default_branch, main);
    EXPECT_EQ(read->default_branch_name, "main");
    EXPECT_EQ(read->creator, "ann");
    EXPECT_EQ(read->created, 77u);

    struct Case {
        const char* name;
        std::vector<std::string> skip;
        size_t branch_bytes;
    };
    const Case cases[] = {
        {"no creator", {"creator"}, 16},
        {"no name", {"name"}, 16},
        {"no created", {"created"}, 16},
        {"15-byte default branch", {}, 15},
        {"17-byte default branch", {}, 17},
    };
    for (const auto& c : cases) {
        auto hash = run(rt, write_record(repo.writer, c.skip, main, c.branch_bytes));
        auto bad = run(rt, read_metadata_record(repo.reader, hash));
        ASSERT_FALSE(bad) << c.name;
        EXPECT_TRUE(has_context(bad.error(), "Failed to deserialize repository metadata"))
            << c.name << ": " << bad.error().to_string();
    }
    varn_base::Hash missing;
    missing.bytes[3] = 1;
    auto none = run(rt, read_metadata_record(repo.reader, missing));
    ASSERT_FALSE(none);
    EXPECT_TRUE(has_context(none.error(), "Repository not found")) << none.error().to_string();
}

TEST(RepositoryMetadataRecord, ZeroParentMustNameTheDefaultBranch) {
    TestRuntime rt;
    varn_testing::TempDir dir;
    auto repo = run(rt, make_repo(dir.path()));
    Id16 main{}, other{};
    main[0] = 0xD0;
    other[0] = 0xE0;
    varn_base::Hash some_revision;
    some_revision.bytes[0] = 1;

    // A first parent with a revision passes without any record.
    auto with_revision = run(rt, branch::check_zero_parent(repo.reader, {{some_revision, other}}));
    EXPECT_TRUE(with_revision);
    EXPECT_TRUE(run(rt, branch::check_zero_parent(repo.reader, {})));
    // A zero parent needs the record, even with no parent branch.
    auto no_record = run(rt, branch::check_zero_parent(repo.reader, {{varn_base::Hash{}, Id16{}}}));
    ASSERT_FALSE(no_record);
    EXPECT_TRUE(has_context(no_record.error(), "Failed to load repository metadata for parent validation"));

    auto hash = run(rt, write_record(repo.writer, {}, main));
    MutableValue v{};
    std::memcpy(v.data(), hash.bytes.data(), 32);
    ASSERT_TRUE(rt.run(repo.writer->mutable_store.store(repo.writer->repository_id,
                                                        metadata_item(repo.writer->repository_id), v)));
    EXPECT_TRUE(run(rt, branch::check_zero_parent(repo.reader, {{varn_base::Hash{}, Id16{}}})));
    EXPECT_TRUE(run(rt, branch::check_zero_parent(repo.reader, {{varn_base::Hash{}, main}, {some_revision, other}})));

    log_capture::HostLogCapture log(5);
    auto invalid = run(rt, branch::check_zero_parent(repo.reader, {{varn_base::Hash{}, other}}));
    ASSERT_FALSE(invalid);
    EXPECT_TRUE(invalid.error().is<kind::Internal>());
    EXPECT_EQ(invalid.error().to_string(), "Invalid parent");
    auto lines = log.taken();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 5u);
    EXPECT_EQ(lines[0].target, "varn_revision::branch");
    EXPECT_EQ(lines[0].message, "Zero parent revision but parent branch is not default branch");
}

// ---- link targets ----

#include "varn_revision/repository/link.hpp"

TEST(LinkTarget, SwitchesContextAndStateOnlyWhenTheTargetDiffers) {
    TestRuntime rt;
    varn_testing::TempDir dir;
    auto repo = run(rt, make_repo(dir.path()));
    auto empty = state::State::empty();
    const Id16 own = repo.reader->repository_id;
    Id16 other{};
    other[0] = 0x99;
    varn_base::Hash missing;
    missing.bytes[0] = 0x42;

    // No target, or the current repository at the current revision: the
    // given pair, untouched.
    for (LinkTarget t : {LinkTarget{LinkTarget::kNone, other, missing}, LinkTarget{0, own, varn_base::Hash{}}}) {
        auto same = run(rt, resolve_link_target(t, repo.reader, empty));
        ASSERT_TRUE(same);
        EXPECT_EQ(same->first, repo.reader);
        EXPECT_EQ(same->second, empty);
    }
    // Another repository at the zero revision: its context, the empty state.
    auto linked = run(rt, resolve_link_target(LinkTarget{3, other, varn_base::Hash{}}, repo.reader, empty));
    ASSERT_TRUE(linked);
    EXPECT_NE(linked->first, repo.reader);
    EXPECT_EQ(linked->first->repository_id, other);
    EXPECT_TRUE(linked->first->is_remote);
    EXPECT_EQ(linked->first->mutable_store.store(), repo.reader->mutable_store.store());
    // The current repository at a revision that is not stored: the read's
    // failure.
    auto failed = run(rt, resolve_link_target(LinkTarget{3, own, missing}, repo.reader, empty));
    EXPECT_FALSE(failed);
}
