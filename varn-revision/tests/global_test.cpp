#include "varn_revision/config/records.hpp"
#include "varn_revision/global.hpp"
#include "varn_revision/keys.hpp"

#include <gtest/gtest.h>

#include "varn_testing/fixtures.hpp"
#include "varn_base/task_local.hpp"
#include "varn/execution_context.hpp"

#include <fstream>
#include <map>

using namespace varn_revision;
namespace fs = std::filesystem;

using varn_testing::env_of;
using varn_testing::TempDir;

TEST(GlobalFolders, GlobalPathMovesBothFoldersAndCreatesThem) {
    TempDir t;
    auto env = env_of({{"VARN_GLOBAL_PATH", t.path().string()}});
    auto data = global::data_dir(env);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(*data, t.path() / "data");
    EXPECT_TRUE(fs::is_directory(*data));
    auto file = global::config_file(env);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(*file, t.path() / "config" / "config.toml");
    EXPECT_TRUE(fs::is_directory(t.path() / "config"));
    EXPECT_FALSE(fs::exists(*file));
}

TEST(GlobalFolders, WithoutGlobalPathUsesPerUserFolders) {
    TempDir t;
    auto env = env_of({{"HOME", t.path().string()}, {"VARN_GLOBAL_PATH", "\xff"}});  // not valid Unicode: ignored
    auto data = global::data_dir(env);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(*data, t.path() / ".local/share/Kavolin Games/varn/data");
    auto config = global::config_dir(env);
    EXPECT_EQ(*config, t.path() / ".config/Kavolin Games/varn/config");
}

TEST(GlobalFolders, FailedCreationNamesThePath) {
    TempDir t;
    std::ofstream(t.path() / "file") << "x";
    auto r = global::ensure_dir(t.path() / "file" / "sub");
    ASSERT_FALSE(r.has_value());
    const auto& e = r.error();
    EXPECT_EQ(e.to_string().rfind("creating global config dir " + (t.path() / "file" / "sub").string() + ": ", 0), 0u);
    ASSERT_EQ(e.trace().size(), 1u);
    EXPECT_STREQ(e.trace().locations()[0].file, "varn-revision/src/global");
    EXPECT_EQ(e.trace().locations()[0].line, 26u);
    EXPECT_EQ(e.trace().locations()[0].column, 14u);
    // something that is not a folder passes
    EXPECT_TRUE(global::ensure_dir(t.path() / "file").has_value());
}

TEST(GlobalFolders, RemoteUrlKeysAndFolderNames) {
    struct Case {
        std::string url, key, folder;
    };
    const Case cases[] = {
        {"varns://server:4000/team/", "server:4000/team", "server_4000_team"},
        {"server/repo", "server/repo", "server_repo"},
        {"varns://server///", "server", "server"},
        {"a://b://c", "b://c", "b___c"},
        {"x://t\tab/\xc3\xa9", "t\tab/\xc3\xa9", "t_ab_\xc3\xa9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(global::remote_url_key(c.url), c.key) << c.url;
        EXPECT_EQ(global::shared_store_folder_name(c.url), c.folder) << c.url;
    }
    EXPECT_EQ(global::sanitize_folder_name("\"*/:<>?\\|\x7f"), "__________");
}

TEST(GlobalFolders, DefaultSharedStoreCandidates) {
    TempDir t;
    auto env = env_of({{"VARN_GLOBAL_PATH", t.path().string()}});
    const std::string url = "varns://server:4000/team/";
    fs::path a = t.path() / "data" / "server_4000_team";
    fs::path b = t.path() / "data" / "varns___server_4000_team";
    EXPECT_EQ(*global::default_shared_store_path(url, env), a);  // neither: A, not created
    EXPECT_FALSE(fs::exists(a));
    fs::create_directories(b);
    EXPECT_EQ(*global::default_shared_store_path(url, env), b);  // only B
    fs::create_directories(a);
    EXPECT_EQ(*global::default_shared_store_path(url, env), a);  // both: A wins
}

TEST(Keys, MergeDirtyTrackingAndLockEntries) {
    auto k = mutable_key::merge_dirty_tracking();
    EXPECT_EQ(k.kind, 0u);
    EXPECT_EQ(k, mutable_key::merge_dirty_tracking());
    EXPECT_EQ(k.hash, varn_base::Hash::of(std::string_view("wyvmerge-dirty-tracking")));
    std::array<uint8_t, 16> branch{1, 2, 3};
    auto e = LockPathEntry::make("dir/file.txt", branch);
    EXPECT_EQ(e, LockPathEntry::make("dir/file.txt", branch));
    EXPECT_EQ(e.path_hash, varn_base::Hash::of(std::string_view("dir/file.txt")));
    EXPECT_NE(e, LockPathEntry::make("dir/file.txt", std::array<uint8_t, 16>{}));
}

TEST(GlobalFolders, ConfiguredSharedStoreResolvesAgainstTheCall) {
    varn_revision::config::GlobalConfig stores;
    stores.default_shared_stores["server/team"] = {"stores/a"};
    stores.default_shared_stores["varns://other"] = {"/abs"};
    TempDir t;
    auto env = env_of({{"VARN_GLOBAL_PATH", t.path().string()}});
    auto ctx = varn::ExecutionContext::make_default();
    ctx->globals.working_directory = "/work/wc";
    varn_base::task_local::sync_scope(varn_base::task_local::Value::of(ctx), [&] {
        EXPECT_EQ(*stores.shared_store_path("varns://server/team/", env), fs::path("/work/wc/stores/a"));
    });
    // a key written with its scheme never matches: the default folder serves
    auto by_default = stores.shared_store_path("varns://other", env);
    ASSERT_TRUE(by_default.has_value());
    EXPECT_EQ(by_default->filename(), "other");
    // a remote key of dots only must not name the data folder or its parent
    EXPECT_EQ(global::shared_store_folder_name("varns://.."), ".._");
    EXPECT_EQ(global::shared_store_folder_name("varns://./"), "._");
}
