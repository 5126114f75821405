#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "varn/execution_context.hpp"
#include "varn_base/task_local.hpp"
#include "varn_revision/config/shared_store.hpp"
#include "varn_revision/global.hpp"
#include "varn_storage/maintenance.hpp"
#include "config_test_util.hpp"
#include "varn_testing/child_process.hpp"
#include "varn_testing/fixtures.hpp"
#include "varn_testing/runtime.hpp"

namespace varn_revision::shared_store {
namespace {

namespace fs = std::filesystem;
using config::GlobalConfig;
using varn_testing::TempDir;

constexpr auto messages = varn_test::context_messages;
constexpr auto write = varn_test::write_new_file;
constexpr auto read = varn_test::read_file;

// A user-wide folder of its own and a runtime.
struct Fixture {
    TempDir t;
    varn_base::EnvLookup env = varn_testing::env_of({{"VARN_GLOBAL_PATH", (t.path() / "global").string()}});
    varn_testing::TestRuntime rt;
    fs::path config_file() const { return t.path() / "global" / "config" / "config.toml"; }
    fs::path data() const { return t.path() / "global" / "data"; }

    template <class T>
    T run(varn_base::Task<T> task, std::shared_ptr<varn::ExecutionContext> ctx = nullptr) {
        std::optional<varn_base::task_local::Value> scope;
        if (ctx) scope = varn_base::task_local::Value::of(ctx);
        auto r = varn_base::runtime::spawn_on(*rt.rt.handle(), std::move(task), std::move(scope)).wait();
        EXPECT_TRUE(r);
        return std::move(*r);
    }
};

config::RepositoryConfig repo(std::optional<std::string> url, std::optional<std::string> path = std::nullopt) {
    config::RepositoryConfig c;
    c.remote_url = std::move(url);
    c.shared_store_to_use = config::SharedStoreToUseConfig{true, std::move(path)};
    return c;
}

TEST(GlobalConfigFile, LoadFailuresAndTheirMessages) {
    Fixture f;
    auto missing = f.run(GlobalConfig::load(f.env));
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, GlobalConfig{});

    write(f.config_file(), "use_shared_store_automatically = \"\xff\"\n");
    auto bad_text = f.run(GlobalConfig::load(f.env));
    ASSERT_FALSE(bad_text);
    EXPECT_EQ(messages(bad_text.error()), (std::vector<std::string>{"failed to read config", "Loading global config"}));

    write(f.config_file(), "[default_shared_stores\n");
    auto bad_toml = f.run(GlobalConfig::load(f.env));
    ASSERT_FALSE(bad_toml);
    EXPECT_EQ(messages(bad_toml.error()), (std::vector<std::string>{"failed to parse config", "Loading global config"}));
    EXPECT_NE(bad_toml.error().to_string().find("TOML parse error at line 1"), std::string::npos);
}

TEST(SharedStorePath, ResolvesTheBaseFolder) {
    Fixture f;
    auto ctx = varn::ExecutionContext::make_default();
    ctx->globals.working_directory = (f.t.path() / "wc").string();

    auto explicit_path = f.run(resolve_path("/stores", "grpcs://server/team/project/", f.env));
    ASSERT_TRUE(explicit_path);
    EXPECT_EQ(*explicit_path, fs::path("/stores/server_team_project"));
    auto relative = f.run(resolve_path("rel", "server/x", f.env), ctx);
    ASSERT_TRUE(relative);
    EXPECT_EQ(*relative, f.t.path() / "wc" / "rel" / "server_x");

    for (std::optional<std::string> url : {std::optional<std::string>(), std::optional<std::string>(""),
                                           std::optional<std::string>("///")}) {
        auto no_remote = f.run(resolve_path("/stores", url, f.env));
        ASSERT_FALSE(no_remote);
        EXPECT_EQ(no_remote.error().to_string(), "no remote url");
    }

    // From the user-wide file: by remote key; a key with its scheme is not found.
    GlobalConfig g;
    g.default_shared_stores["server/team/project"] = {"mine"};
    g.default_shared_stores["varns://server/other"] = {"/never"};
    write(f.config_file(), g.to_toml());
    auto configured = f.run(resolve_path(std::nullopt, "varns://server/team/project/", f.env), ctx);
    ASSERT_TRUE(configured);
    EXPECT_EQ(*configured, f.t.path() / "wc" / "mine");
    auto by_default = f.run(resolve_path(std::nullopt, "varns://server/other", f.env));
    ASSERT_TRUE(by_default);
    EXPECT_EQ(*by_default, f.data() / "server_other");

    // A broken user-wide file fails even without a remote.
    write(f.config_file(), "x = \n");
    auto broken = f.run(resolve_path(std::nullopt, std::nullopt, f.env));
    ASSERT_FALSE(broken);
    EXPECT_EQ(messages(broken.error()),
              (std::vector<std::string>{"failed to parse config", "Loading global config", "loading global config"}));
}

TEST(SharedStoreFolder, FindsTheCurrentOrOlderName) {
    TempDir t;
    struct Case {
        std::vector<const char*> present;
        const char* found;
    } cases[] = {
        {{"shared_store"}, "shared_store"},
        {{"global_store"}, "global_store"},
        {{"shared_store", "global_store"}, "shared_store"},
        {{}, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path base = t.path() / std::to_string(n++);
        fs::create_directories(base);
        for (const char* p : c.present) fs::create_directories(base / p);
        auto r = find_folder(base);
        if (c.found) {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, base / c.found);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(), "A shared store was supposed to exist at " + (base / "shared_store").string());
        }
    }
}

TEST(SharedStoreRecord, MigrationStates) {
    Fixture f;
    const std::string older = "remote_url = \"varns://h/r\"\n\n[store_config]\nmax_size = 5\n";
    const std::string current = "remote_url = \"varns://h/current\"\n";
    struct Case {
        const char* name;
        const char* legacy;   // null: absent
        const char* current;  // null: absent
        const char* url;      // null: the load fails
        bool legacy_after;
        bool current_after;
    } cases[] = {
        {"older", older.c_str(), nullptr, "varns://h/r", false, true},
        {"half", older.c_str(), current.c_str(), "varns://h/current", true, true},
        {"current", nullptr, current.c_str(), "varns://h/current", false, true},
        {"missing", nullptr, nullptr, nullptr, false, false},
        {"older broken", "remote_url = 1\n", nullptr, nullptr, true, false},
    };
    for (const auto& c : cases) {
        const fs::path folder = f.t.path() / c.name;
        fs::create_directories(folder);
        if (c.legacy) write(folder / "global.toml", c.legacy);
        if (c.current) write(folder / "shared_store.toml", c.current);
        auto r = f.run(config::SharedStoreConfig::load(folder));
        if (c.url) {
            ASSERT_TRUE(r) << c.name;
            EXPECT_EQ(r->remote_url, c.url) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
        }
        EXPECT_EQ(fs::exists(folder / "global.toml"), c.legacy_after) << c.name;
        EXPECT_EQ(fs::exists(folder / "shared_store.toml"), c.current_after) << c.name;
    }
    // The migrated file holds the same record, written under its own name.
    EXPECT_EQ(read(f.t.path() / "older" / "shared_store.toml"), older);
    auto missing = f.run(config::SharedStoreConfig::load(f.t.path() / "missing"));
    EXPECT_EQ(missing.error().to_string(), "A shared store was supposed to exist at " + (f.t.path() / "missing").string());
    auto broken = f.run(config::SharedStoreConfig::load(f.t.path() / "older broken"));
    EXPECT_EQ(messages(broken.error()),
              (std::vector<std::string>{"failed to parse config", "Loading legacy shared store config"}));
}

TEST(SharedStoreOpen, ChecksTheRemote) {
    Fixture f;
    const fs::path base = f.t.path() / "stores" / "server_team_project";
    write(base / "shared_store" / "shared_store.toml", "remote_url = \"grpcs://server/team/project\"\n");

    config::RepositoryConfig none;
    none.shared_store_to_use = config::SharedStoreToUseConfig{std::nullopt, "x"};
    EXPECT_EQ(*f.run(open_for_repository(none, f.env)), std::nullopt);

    const std::string stores = (f.t.path() / "stores").string();
    auto same = f.run(open_for_repository(repo("server/team/project/", stores), f.env));
    ASSERT_TRUE(same);
    EXPECT_EQ(**same, base / "shared_store");

    // Another letter case is another remote, but it lands in another folder:
    // put a store there that names the first remote.
    write(f.t.path() / "stores" / "Server_team_project" / "shared_store" / "shared_store.toml",
          "remote_url = \"grpcs://server/team/project\"\n");
    auto other = f.run(open_for_repository(repo("Server/team/project", stores), f.env));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().to_string(),
              "Loading the shared store for a repo with remote url \"Server/team/project\" but the shared store had "
              "the remote url \"grpcs://server/team/project\"");

    write(base / "shared_store" / "shared_store.toml", "");
    auto no_url = f.run(open_for_repository(repo("server/team/project", stores), f.env));
    ASSERT_FALSE(no_url);
    EXPECT_EQ(no_url.error().to_string(), "No shared store remote URL");

    write(base / "shared_store" / "shared_store.toml", "remote_url = [");
    auto broken = f.run(open_for_repository(repo("server/team/project", stores), f.env));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().to_string(),
              "A shared store was supposed to exist at " + (base / "shared_store").string());
}

TEST(SharedStoreEnsure, CreatesRegistersAndReuses) {
    Fixture f;
    std::vector<fs::path> created;
    auto note = [&](const fs::path& p) { created.push_back(p); };

    // Nothing configured: a new store at the default location, registered.
    ASSERT_TRUE(f.run(ensure_for_repository(repo("varns://server/team/"), f.env, note)));
    const fs::path base = f.data() / "server_team";
    ASSERT_EQ(created, std::vector<fs::path>{base / "shared_store"});
    EXPECT_EQ(read(base / "shared_store" / "shared_store.toml"),
              "remote_url = \"varns://server/team/\"\n\n[store_config]\nmax_capacity = 2000000\neviction_delay = 30\n"
              "max_size = 10737418240\ncompaction_delay = 50\n");
    auto global = f.run(GlobalConfig::load(f.env));
    ASSERT_TRUE(global);
    EXPECT_EQ(global->default_shared_stores.at("server/team").path_to_store, base.string());
    // Only the store and its record are there: no temporary folder left.
    std::vector<std::string> in_base;
    for (const auto& e : fs::directory_iterator(base)) in_base.push_back(e.path().filename().string());
    EXPECT_EQ(in_base, std::vector<std::string>{"shared_store"});
    auto opened = f.run(open_for_repository(repo("varns://server/team"), f.env));
    ASSERT_TRUE(opened);
    EXPECT_EQ(**opened, base / "shared_store");

    // It exists now: reused, nothing read or written.
    fs::remove(f.config_file());
    ASSERT_TRUE(f.run(ensure_for_repository(repo("varns://server/team"), f.env, note)));
    EXPECT_EQ(created.size(), 1u);
    EXPECT_FALSE(fs::exists(f.config_file()));

    // A path of its own: created there, nothing registered.
    const std::string mine = (f.t.path() / "mine").string();
    ASSERT_TRUE(f.run(ensure_for_repository(repo("varns://server/two", mine), f.env, note)));
    EXPECT_TRUE(fs::exists(f.t.path() / "mine" / "server_two" / "shared_store" / "shared_store.toml"));
    EXPECT_FALSE(fs::exists(f.config_file()));

    // Not asked for: nothing at all.
    config::RepositoryConfig off = repo("varns://server/three");
    off.shared_store_to_use->use_shared_store = false;
    ASSERT_TRUE(f.run(ensure_for_repository(off, f.env, note)));
    EXPECT_FALSE(fs::exists(f.data() / "server_three"));
}

TEST(SharedStoreEnsure, MovesAnOlderStoreOfTheSameRemote) {
    Fixture f;
    const fs::path parent = f.t.path() / "old";
    write(parent / "global_store" / "global.toml", "remote_url = \"grpcs://server/moved//\"\n");
    write(parent / "global_store" / "marker", "kept");
    ASSERT_TRUE(f.run(ensure_for_repository(repo("server/moved", parent.string()), f.env)));
    EXPECT_FALSE(fs::exists(parent / "global_store"));
    EXPECT_EQ(read(parent / "server_moved" / "shared_store" / "marker"), "kept");
    EXPECT_TRUE(fs::exists(parent / "server_moved" / "shared_store" / "shared_store.toml"));

    // Another remote's older store stays; a new store is made.
    const fs::path other = f.t.path() / "other";
    write(other / "shared_store" / "shared_store.toml", "remote_url = \"server/else\"\n");
    ASSERT_TRUE(f.run(ensure_for_repository(repo("server/mine", other.string()), f.env)));
    EXPECT_TRUE(fs::exists(other / "shared_store" / "shared_store.toml"));
    EXPECT_EQ(read(other / "server_mine" / "shared_store" / "shared_store.toml").substr(0, 27),
              "remote_url = \"server/mine\"\n");
}

TEST(GlobalRegistration, KeysAreNormalisedKeepingTheKeyFormEntry) {
    Fixture f;
    write(f.config_file(),
          "[default_shared_stores.\"grpcs://server/team/project\"]\npath_to_store = \"/stale\"\n\n"
          "[default_shared_stores.\"server/team/project\"]\npath_to_store = \"/live\"\n\n"
          "[default_shared_stores.\"varns://server/only/\"]\npath_to_store = \"/only\"\n");
    auto update = f.run(GlobalConfig::load_for_update(f.env));
    ASSERT_TRUE(update);
    ASSERT_TRUE(update->config.set_default_shared_store("varns://new/one", "/new"));
    ASSERT_TRUE(f.run(GlobalConfig::save_and_unlock(std::move(update->config), std::move(update->lock), f.env)));
    auto g = f.run(GlobalConfig::load(f.env));
    ASSERT_TRUE(g);
    std::map<std::string, std::string> entries;
    for (const auto& [k, v] : g->default_shared_stores) entries[k] = v.path_to_store;
    EXPECT_EQ(entries, (std::map<std::string, std::string>{
                           {"new/one", "/new"}, {"server/only", "/only"}, {"server/team/project", "/live"}}));
}

TEST(GlobalRegistration, SetDefaultTakesTheKeyFormAndRefusesNonText) {
    GlobalConfig g;
    ASSERT_TRUE(g.set_default_shared_store("grpcs://server/team/", "/base/one"));
    ASSERT_TRUE(g.set_default_shared_store("server/team", "/base/two"));  // replaces
    EXPECT_EQ(g.default_shared_stores.size(), 1u);
    EXPECT_EQ(g.default_shared_stores.at("server/team").path_to_store, "/base/two");
    auto bad = g.set_default_shared_store("server/other", fs::path("/base/\xff"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "bad path");
    EXPECT_EQ(g.default_shared_stores.size(), 1u);
}

TEST(GlobalRegistration, AnUnreadableFileIsNeverReplaced) {
    Fixture f;
    const std::string bytes = "[default_shared_stores.\"a\"]\npath_to_store = \"\xff\xfe\"\n";
    write(f.config_file(), bytes);
    auto r = f.run(ensure_for_repository(repo("varns://server/reg"), f.env));
    ASSERT_FALSE(r);
    EXPECT_EQ(messages(r.error()),
              (std::vector<std::string>{"failed to read config", "Loading global config", "loading global config"}));
    EXPECT_EQ(read(f.config_file()), bytes);
}

TEST(GlobalRegistration, TwoProcessesKeepEachOthersEntries) {
    Fixture f;
    const std::string global = (f.t.path() / "global").string();
    auto a = varn_testing::spawn_child(VARN_CONFIG_TOOL, {"register", global, "server/a", "15"});
    auto b = varn_testing::spawn_child(VARN_CONFIG_TOOL, {"register", global, "server/b", "15"});
    EXPECT_TRUE(varn_testing::exited_ok(varn_testing::wait_child(a)));
    EXPECT_TRUE(varn_testing::exited_ok(varn_testing::wait_child(b)));
    auto g = f.run(GlobalConfig::load(f.env));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->default_shared_stores.size(), 30u);
}

TEST(SharedStoreCreate, AKilledCreationLeavesNoHalfMadeStore) {
    Fixture f;
    const fs::path base = f.t.path() / "stores" / "server_k";
    const fs::path target = base / "shared_store";
    for (int round = 0; round < 5; ++round) {
        fs::remove_all(base);
        fs::create_directories(base);
        auto child = varn_testing::spawn_child(VARN_CONFIG_TOOL, {"create", target.string(), "server/k"});
        // Kill it once its work has begun.
        varn_testing::wait_until([&] { return fs::directory_iterator(base) != fs::directory_iterator(); });
        ::kill(child.pid, SIGKILL);
        (void)varn_testing::wait_child(child);
        if (fs::exists(target)) EXPECT_TRUE(fs::exists(target / "shared_store.toml")) << round;
        // The next creation completes, and the store opens.
        ASSERT_TRUE(f.run(ensure_for_repository(repo("server/k", (f.t.path() / "stores").string()), f.env)));
        auto opened = f.run(open_for_repository(repo("server/k", (f.t.path() / "stores").string()), f.env));
        ASSERT_TRUE(opened) << opened.error().to_string();
    }
}

TEST(SharedStoreMaintenance, ZerosNeitherDisableTheLimitsWronglyNorSpin) {
    // No table: the pinned numbers reach the loops.
    auto pinned = loop_settings(config::maintenance_settings(std::nullopt));
    EXPECT_EQ(pinned.max_capacity, 2'000'000u);
    EXPECT_EQ(pinned.max_size, 10'737'418'240ull);
    EXPECT_EQ(pinned.eviction_delay, std::chrono::seconds(30));
    EXPECT_EQ(pinned.compaction_delay, std::chrono::seconds(50));
    // A present table without keys: no loop for a 0 limit, the loop's own
    // pause for a 0 delay.
    auto zeros = loop_settings(config::maintenance_settings(config::StoreConfig{.max_size = 5}));
    EXPECT_EQ(zeros.max_capacity, std::nullopt);
    EXPECT_EQ(zeros.max_size, 5u);
    EXPECT_EQ(zeros.eviction_delay, std::nullopt);
    EXPECT_EQ(zeros.compaction_delay, std::nullopt);
}

}  // namespace
}  // namespace varn_revision::shared_store
