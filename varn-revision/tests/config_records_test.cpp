#include <gtest/gtest.h>

#include "varn_revision/config/records.hpp"

namespace varn_revision::config {
namespace {

struct Refusal {
    const char* text;
    const char* message;
    const char* keys;
};

template <class R>
void expect_refusals(std::initializer_list<Refusal> cases) {
    for (const Refusal& c : cases) {
        auto r = R::from_toml(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
        EXPECT_EQ(r.error().key_path(), c.keys) << c.text;
    }
}

TEST(RepositoryConfigToml, ReadsCurrentAndOlderKeys) {
    auto empty = RepositoryConfig::from_toml("# nothing\n\nunknown = 1\n[unknown_table]\nx = [1979-05-27]\n");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, RepositoryConfig{});

    auto older = RepositoryConfig::from_toml("[global_store_to_use]\nuse_global_store = true\nglobal_store_path = \"D:/s\"\n");
    auto current = RepositoryConfig::from_toml("[shared_store_to_use]\nuse_shared_store = true\nshared_store_path = \"D:/s\"\n");
    ASSERT_TRUE(older && current);
    EXPECT_EQ(*older, *current);
    EXPECT_TRUE(older->uses_shared_store());
    // Written back under the current names.
    EXPECT_EQ(older->to_toml(), "[shared_store_to_use]\nuse_shared_store = true\nshared_store_path = \"D:/s\"\n");

    auto path_only = RepositoryConfig::from_toml("[shared_store_to_use]\nshared_store_path = \"x\"\n");
    ASSERT_TRUE(path_only);
    EXPECT_FALSE(path_only->uses_shared_store());

    auto positional = RepositoryConfig::from_toml("shared_store_to_use = [true, \"p\", 5]\nstore = [1, 2, 3, 4, true]\n");
    ASSERT_TRUE(positional);
    EXPECT_EQ(positional->shared_store_to_use->shared_store_path, "p");
    EXPECT_EQ(positional->store, (StoreConfig{1, 2, 3, 4, true}));

    auto dated = RepositoryConfig::from_toml("shared_store_to_use = 1979-05-27\nfile = 1979-05-27\nremote_url = \"\"\n");
    ASSERT_TRUE(dated);
    EXPECT_EQ(dated->shared_store_to_use, SharedStoreToUseConfig{});
    EXPECT_EQ(dated->file, FileConfig{});
    EXPECT_EQ(dated->remote_url, "");  // present and empty

    auto big = RepositoryConfig::from_toml("[store]\nmax_size = 18446744073709551615\nmax_capacity = 0x10\nMax_Size = 1\n");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->store->max_size, UINT64_MAX);
    EXPECT_EQ(big->store->max_capacity, 16u);
    EXPECT_EQ(big->to_toml(), "[store]\nmax_capacity = 16\nmax_size = 18446744073709551615\n");
}

TEST(RepositoryConfigToml, Refusals) {
    expect_refusals<RepositoryConfig>({
        {"[global_store_to_use]\n[shared_store_to_use]\n", "duplicate field `shared_store_to_use`", ""},
        {"[shared_store_to_use]\n[global_store_to_use]\n", "duplicate field `shared_store_to_use`", ""},
        {"[shared_store_to_use]\nuse_global_store = true\nuse_shared_store = true\n", "duplicate field `use_shared_store`",
         "shared_store_to_use"},
        {"[shared_store_to_use]\nglobal_store_path = \"a\"\nshared_store_path = \"a\"\n",
         "duplicate field `shared_store_path`", "shared_store_to_use"},
        {"remote_url = 5\n", "invalid type: integer `5`, expected a string", "remote_url"},
        {"remote_url = 1979-05-27T00:00:00Z\n", "invalid type: map, expected a string", "remote_url"},
        {"shared_store_to_use = true\n", "invalid type: boolean `true`, expected struct SharedStoreToUseConfig",
         "shared_store_to_use"},
        {"shared_store_to_use = [true]\n", "invalid length 1, expected struct SharedStoreToUseConfig with 2 elements",
         "shared_store_to_use"},
        {"store = [1, 2, 3, 4]\n", "invalid length 4, expected struct StoreConfig with 5 elements", "store"},
        {"store = []\n", "invalid length 0, expected struct StoreConfig with 5 elements", "store"},
        {"file = []\n", "invalid length 0, expected struct FileConfig with 3 elements", "file"},
        {"store = \"x\"\n", "invalid type: string \"x\", expected struct StoreConfig", "store"},
        {"[store]\nmax_size = -1\n", "invalid value: integer `-1`, expected usize", "store.max_size"},
        {"[store]\nmax_size = 18446744073709551616\n",
         "invalid type: integer `18446744073709551616` as i128, expected usize", "store.max_size"},
        {"[store]\neviction_delay = 1.5\n", "invalid type: floating point `1.5`, expected usize", "store.eviction_delay"},
        {"[store]\nverify_write = \"true\"\n", "invalid type: string \"true\", expected a boolean", "store.verify_write"},
        {"[store]\nverify_write = 1\n", "invalid type: integer `1`, expected a boolean", "store.verify_write"},
        {"[store]\nx = 340282366920938463463374607431768211456\n", "integer number overflowed", "store.x"},
        {"remote_url = \"a\"\nremote_url = \"b\"\n", "duplicate key `remote_url`", ""},
    });
}

TEST(RepositoryConfigToml, WrittenForm) {
    EXPECT_EQ(RepositoryConfig{}.to_toml(), "");
    RepositoryConfig full;
    full.file = FileConfig{};
    full.store = StoreConfig{1, 2, 3, 4, false};
    full.shared_store_to_use = SharedStoreToUseConfig{true, "C:\\stores \"x\""};
    full.identity = "me";
    full.remote_url = "varns://host/team/project";
    const std::string text = full.to_toml();
    EXPECT_EQ(text,
              "remote_url = \"varns://host/team/project\"\n"
              "identity = \"me\"\n"
              "\n"
              "[shared_store_to_use]\n"
              "use_shared_store = true\n"
              "shared_store_path = \"C:\\\\stores \\\"x\\\"\"\n"
              "\n"
              "[store]\n"
              "max_capacity = 1\n"
              "eviction_delay = 2\n"
              "max_size = 3\n"
              "compaction_delay = 4\n"
              "verify_write = false\n"
              "\n"
              "[file]\n");
    auto back = RepositoryConfig::from_toml(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, full);
}

TEST(GlobalConfigToml, ReadsAndWrites) {
    auto empty = GlobalConfig::from_toml("");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->default_shared_stores.empty());
    EXPECT_FALSE(empty->use_shared_store_automatically);
    EXPECT_EQ(empty->to_toml(), "[default_shared_stores]\n");

    auto older = GlobalConfig::from_toml("use_global_store_automatically = true\n[default_global_stores.\"h/x\"]\npath_to_store = \"p\"\nother = 1\n");
    ASSERT_TRUE(older);
    EXPECT_EQ(older->use_shared_store_automatically, true);
    EXPECT_EQ(older->default_shared_stores.at("h/x").path_to_store, "p");

    auto positional = GlobalConfig::from_toml("default_shared_stores = { \"a\" = [\"p\"], \"A\" = [\"q\", 1] }\n");
    ASSERT_TRUE(positional);
    EXPECT_EQ(positional->default_shared_stores.size(), 2u);  // keys keep their case

    GlobalConfig g;
    g.use_shared_store_automatically = false;
    g.default_shared_stores["server/team/b"] = {"/s/b"};
    g.default_shared_stores["server/team/a"] = {"/s/a"};
    EXPECT_EQ(g.to_toml(),
              "use_shared_store_automatically = false\n"
              "\n"
              "[default_shared_stores.\"server/team/a\"]\n"
              "path_to_store = \"/s/a\"\n"
              "\n"
              "[default_shared_stores.\"server/team/b\"]\n"
              "path_to_store = \"/s/b\"\n");
    EXPECT_EQ(*GlobalConfig::from_toml(g.to_toml()), g);

    expect_refusals<GlobalConfig>({
        {"[default_shared_stores]\n[default_global_stores]\n", "duplicate field `default_shared_stores`", ""},
        {"[default_shared_stores.k]\nx = 1\n", "missing field `path_to_store`", "default_shared_stores.k"},
        {"[default_global_stores.k]\n", "missing field `path_to_store`", "default_global_stores.k"},
        {"default_shared_stores = { k = \"p\" }\n",
         "invalid type: string \"p\", expected struct DefaultSharedStoreConfigValue", "default_shared_stores.k"},
        {"default_shared_stores = { k = [] }\n",
         "invalid length 0, expected struct DefaultSharedStoreConfigValue with 1 element", "default_shared_stores.k"},
        {"default_shared_stores = { k = 1979-05-27 }\n", "missing field `path_to_store`", "default_shared_stores.k"},
        {"default_shared_stores = 1\n", "invalid type: integer `1`, expected a map", "default_shared_stores"},
        {"use_shared_store_automatically = \"true\"\n", "invalid type: string \"true\", expected a boolean",
         "use_shared_store_automatically"},
    });
}

TEST(SharedStoreConfigToml, ReadsAndWrites) {
    auto r = SharedStoreConfig::from_toml("remote_url = \"varns://h/x/\"\nstore_config = 1979-05-27\nRemote_url = 1\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->remote_url, "varns://h/x/");
    EXPECT_EQ(r->store_config, StoreConfig{});
    SharedStoreConfig fresh{"varns://h/x", default_shared_store_settings()};
    EXPECT_EQ(fresh.to_toml(),
              "remote_url = \"varns://h/x\"\n\n[store_config]\nmax_capacity = 2000000\neviction_delay = 30\n"
              "max_size = 10737418240\ncompaction_delay = 50\n");
    expect_refusals<SharedStoreConfig>({
        {"remote_url = 7\n", "invalid type: integer `7`, expected a string", "remote_url"},
        {"store_config = \"s\"\n", "invalid type: string \"s\", expected struct StoreConfig", "store_config"},
    });
}

TEST(LayerConfigToml, ReadsAndWrites) {
    const std::string id(32, 'a');
    const std::string hash(64, 'B');
    auto entry = [&](std::string extra) {
        return "[[layers]]\ntarget_path = \"t\"\nsource_path = \"\"\nrepository = \"" + id + "\"\ncurrent = \"" + hash +
               "\"\nstaged = \"" + std::string(64, '0') + "\"\n" + extra;
    };
    auto r = LayerConfig::from_toml(entry("name = \"skipped\"\n") + entry("metadata = \"\"\n"));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->layers.size(), 2u);
    EXPECT_FALSE(r->layers[0].metadata);
    EXPECT_EQ(r->layers[1].metadata, "");
    EXPECT_EQ(r->layers[0].current.bytes[0], 0xbb);
    EXPECT_EQ(LayerConfig{}.to_toml(), "layers = []\n");
    EXPECT_TRUE(LayerConfig::from_toml("layers = []\n")->layers.empty());
    const std::string written = r->to_toml();
    EXPECT_NE(written.find("current = \"" + std::string(64, 'b') + "\""), std::string::npos);
    EXPECT_EQ(*LayerConfig::from_toml(written), *r);

    auto positional = LayerConfig::from_toml("layers = [[\"t\", \"s\", \"" + id + "\", \"m\", \"" + hash + "\", \"" + hash +
                                             "\", 9]]\n");
    ASSERT_TRUE(positional);
    EXPECT_EQ(positional->layers[0].metadata, "m");

    std::string bad_char = hash;
    bad_char[4] = 'g';
    expect_refusals<LayerConfig>({
        {"", "missing field `layers`", ""},
        {"[layers]\n", "invalid type: map, expected a sequence", "layers"},
        {"[[layers]]\ntarget_path = \"t\"\n", "missing field `source_path`", "layers"},
        {"[[layers]]\nsource_path = \"s\"\n", "missing field `target_path`", "layers"},
    });
    struct Hex {
        std::string current;
        const char* message;
    } hex_cases[] = {
        {hash.substr(1), "Odd number of digits"},
        {hash.substr(2), "Invalid string length"},
        {bad_char, "Invalid character 'g' at position 4"},
    };
    for (const auto& c : hex_cases) {
        auto bad = LayerConfig::from_toml("[[layers]]\ntarget_path = \"t\"\nsource_path = \"s\"\nrepository = \"" + id +
                                          "\"\ncurrent = \"" + c.current + "\"\nstaged = \"" + hash + "\"\n");
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().message, c.message);
        EXPECT_EQ(bad.error().key_path(), "layers.current");
    }
    auto id_as_hash = LayerConfig::from_toml("[[layers]]\ntarget_path = \"t\"\nsource_path = \"s\"\nrepository = \"" +
                                             hash + "\"\ncurrent = \"" + hash + "\"\nstaged = \"" + hash + "\"\n");
    ASSERT_FALSE(id_as_hash);
    EXPECT_EQ(id_as_hash.error().message, "Invalid string length");
    auto five = LayerConfig::from_toml("layers = [[\"t\", \"s\", \"" + id + "\", \"m\", \"" + hash + "\"]]\n");
    ASSERT_FALSE(five);
    EXPECT_EQ(five.error().message, "invalid length 5, expected struct Layer with 6 elements");
    auto array_hash = LayerConfig::from_toml("[[layers]]\ntarget_path = \"t\"\nsource_path = \"s\"\nrepository = \"" + id +
                                             "\"\ncurrent = [1, 2]\nstaged = \"" + hash + "\"\n");
    ASSERT_FALSE(array_hash);
    EXPECT_EQ(array_hash.error().message, "invalid type: sequence, expected a hex string or byte buffer");
    auto missing_staged = LayerConfig::from_toml("[[layers]]\ntarget_path = \"t\"\nsource_path = \"s\"\nrepository = \"" +
                                                 id + "\"\ncurrent = \"" + hash + "\"\n");
    ASSERT_FALSE(missing_staged);
    EXPECT_EQ(missing_staged.error().message, "missing field `staged`");
}

TEST(MaintenanceSettings, PinnedNumbers) {
    EXPECT_EQ(maintenance_settings(std::nullopt), (MaintenanceSettings{2'000'000, 30, 10'737'418'240ull, 50, false}));
    EXPECT_EQ(maintenance_settings(StoreConfig{}), (MaintenanceSettings{0, 0, 0, 0, false}));
    EXPECT_EQ(maintenance_settings(StoreConfig{.verify_write = true}), (MaintenanceSettings{0, 0, 0, 0, true}));
    EXPECT_EQ(maintenance_settings(StoreConfig{.max_capacity = 5, .max_size = 10'737'418'240ull}),
              (MaintenanceSettings{5, 0, 10'737'418'240ull, 0, false}));
}

}  // namespace
}  // namespace varn_revision::config
