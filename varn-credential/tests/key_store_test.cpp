#include <gtest/gtest.h>

#include "credential_fixture.hpp"
#include "varn_base/base64.hpp"

namespace {

using namespace cred_test;
using varn_credential::SecretStoreFailure;
using Kind = SecretStoreFailure::Kind;
using namespace std::chrono_literals;

TEST(KeyStore, FreshFallbackFolderMakesOwnerOnlyKeyFileAndEmptyMap) {
    StoreFixture f(fallback_env());
    auto a = f.run(f.store->encrypt_user_token("first"));
    auto b = f.run(f.store->encrypt_user_token("second"));
    ASSERT_TRUE(a && b);
    auto key = file_bytes(f.key_file());
    ASSERT_EQ(key.size(), 36u);
    EXPECT_EQ(counter_of(key), 3u);  // counters 1 and 2 spent
    EXPECT_EQ(mode_of(f.key_file()), 0600u);
    EXPECT_EQ(mode_of(f.folder), 0700u);
    EXPECT_EQ(mode_of(f.folder.parent_path()), 0700u);
    EXPECT_EQ(file_text(f.map_file()), "remotes = []\n");
    EXPECT_EQ(mode_of(f.map_file()), 0600u);
    EXPECT_EQ(counter_of(*varn_base::base64::decode(*a)), 1u);
    EXPECT_EQ(counter_of(*varn_base::base64::decode(*b)), 2u);
    EXPECT_EQ(f.fake->reads() + f.fake->writes(), 0u);
}

TEST(KeyStore, NewKeyStartsAtCounterOneInTheSecretService) {
    StoreFixture f;
    auto key = f.run(f.store->get_key());
    ASSERT_TRUE(key);
    EXPECT_EQ(key->nonce_counter, 1u);
    auto stored = f.fake->get("varn_encryption_key");
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 36u);
    EXPECT_EQ(std::vector<uint8_t>(stored->begin(), stored->begin() + 4), (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(stored->begin() + 4, stored->end()), key->key);
    EXPECT_FALSE(std::filesystem::exists(f.key_file()));
    EXPECT_EQ(file_text(f.map_file()), "remotes = []\n");
}

TEST(KeyStore, KeyBytesNeverReachTheLog) {
    LogCapture logs;
    StoreFixture f;
    auto key = f.run(f.store->get_key());
    ASSERT_TRUE(key);
    std::string hex, raw(key->key.begin(), key->key.end());
    for (auto b : key->key) hex += fmt::format("{:02x}", b);
    std::string all = logs.all();
    EXPECT_EQ(all.find(hex), std::string::npos);
    EXPECT_EQ(all.find(raw), std::string::npos);
    EXPECT_EQ(all.find(varn_base::base64::encode(key->key)), std::string::npos);
    EXPECT_NE(all.find("Generated new encryption key"), std::string::npos);
}

// What the stores hold and answer, and what loading the key then does.
struct KeyCase {
    const char* name;
    std::optional<std::vector<uint8_t>> secure;   // entry in the Secret Service
    std::optional<Kind> read_failure;
    std::optional<std::vector<uint8_t>> file;     // fallback file
    std::optional<Kind> write_failure;
    // expectations
    bool ok;
    std::optional<uint32_t> counter;  // of the loaded key
    bool map_written;                 // a key was made (tokens.toml reset)
    bool file_after;                  // the fallback file exists afterwards
};

TEST(KeyStore, LoadOrCreateTable) {
    const KeyCase cases[] = {
        {"secure record", record(7), {}, {}, {}, true, 7u, false, false},
        {"secure not found, file record", {}, {}, record(9), {}, true, 9u, false, true},
        {"nothing anywhere", {}, {}, {}, {}, true, 1u, true, false},
        {"secure fails", {}, Kind::Platform, {}, {}, false, {}, false, false},
        {"secure fails, file record", {}, Kind::Platform, record(9), {}, false, {}, false, true},
        {"secure unreachable, nothing", {}, Kind::NoAccess, {}, {}, true, 1u, true, true},
        {"secure unreachable, file record", {}, Kind::NoAccess, record(5), {}, true, 5u, false, true},
        {"secure 4-byte record", std::vector<uint8_t>{1, 0, 0, 0}, {}, {}, {}, false, {}, false, false},
        {"secure empty record", std::vector<uint8_t>{}, {}, {}, {}, false, {}, false, false},
        {"file 3 bytes", {}, {}, std::vector<uint8_t>{1, 2, 3}, {}, false, {}, false, true},
        {"file empty", {}, {}, std::vector<uint8_t>{}, {}, false, {}, false, true},
        {"5-byte record accepted", record(3, 0x11, 1), {}, {}, {}, true, 3u, false, false},
        {"new key refused by the store", {}, {}, {}, Kind::Platform, false, {}, true, false},
        {"new key, store unreachable on write", {}, {}, {}, Kind::NoAccess, true, 1u, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        if (c.secure) f.fake->set("varn_encryption_key", *c.secure);
        if (c.read_failure) f.fake->fail_reads(SecretStoreFailure{*c.read_failure, "scripted"});
        if (c.write_failure) f.fake->fail_writes(SecretStoreFailure{*c.write_failure, "scripted"});
        if (c.file) {
            std::filesystem::create_directories(f.folder);
            write_bytes(f.key_file(), *c.file);
        }
        auto key = f.run(f.store->load_secret());
        EXPECT_EQ(key.has_value(), c.ok) << (key ? "" : key.error().to_string());
        if (key && c.counter) {
            EXPECT_EQ(key->nonce_counter, *c.counter);
        }
        EXPECT_EQ(std::filesystem::exists(f.map_file()), c.map_written);
        EXPECT_EQ(std::filesystem::exists(f.key_file()), c.file_after);
        if (!c.ok && c.secure) {
            EXPECT_EQ(f.fake->get("varn_encryption_key"), c.secure);  // nothing replaced
        }
    }
}

TEST(KeyStore, StoreSwitchIsExactlyFallback) {
    const std::pair<const char*, bool> cases[] = {
        {"fallback", false}, {"Fallback", true}, {"fallback ", true}, {"", true}, {"FALLBACK", true}};
    for (auto [value, secure_used] : cases) {
        SCOPED_TRACE(value);
        StoreFixture f(Env{{"VARN_AUTH_STORE", value}});
        f.fake->set("varn_encryption_key", record(4));
        auto key = f.run(f.store->load_secret());
        ASSERT_TRUE(key);
        EXPECT_EQ(f.fake->reads() > 0, secure_used);
        EXPECT_EQ(key->nonce_counter, secure_used ? 4u : 1u);
    }
}

// A read that overruns five seconds is a store that is there but did not
// answer: the key may live in it, so no new key is made and nothing is
// written; a key already in the fallback file serves, and from then on the
// file is the home.
TEST(KeyStore, SecretServiceThatHangsFailsAfterFiveSecondsWithoutMakingAKey) {
    for (const bool file_key : {false, true}) {
        SCOPED_TRACE(file_key ? "fallback file holds a key" : "no fallback file");
        LogCapture logs;
        StoreFixture f;
        if (file_key) {
            std::filesystem::create_directories(f.folder);
            write_bytes(f.key_file(), record(6));
        }
        f.fake->close_gate();
        auto job = f.rt.spawn(f.store->load_secret());
        f.rt.clock->wait_for_timers(1);
        varn_testing::wait_until([&] { return f.fake->waiting() == 1; });
        f.rt.clock->advance(4999ms);
        EXPECT_FALSE(job.is_finished());
        f.rt.clock->advance(1ms);
        auto key = std::move(job).wait();
        f.fake->open_gate();
        // The abandoned call ends on its own thread; let it.
        varn_testing::wait_until([&] { return f.fake->waiting() == 0 && f.fake->reads() == 1; });
        ASSERT_TRUE(key);
        EXPECT_FALSE(std::filesystem::exists(f.map_file()));
        EXPECT_EQ(f.fake->writes(), 0u);
        if (!file_key) {
            ASSERT_FALSE(*key);
            EXPECT_NE(key->error().to_string().find("timed out"), std::string::npos) << key->error().to_string();
            EXPECT_FALSE(std::filesystem::exists(f.key_file()));
            EXPECT_EQ(logs.count("encryption key will be stored in plain text"), 0u);
            continue;
        }
        ASSERT_TRUE(*key) << key->error().to_string();
        EXPECT_EQ((*key)->nonce_counter, 6u);
        EXPECT_EQ(logs.count("encryption key will be stored in plain text"), 1u);
        // Later calls go straight to the file.
        ASSERT_TRUE(f.run(f.store->encrypt_user_token("t")));
        EXPECT_EQ(f.fake->reads(), 1u);
        EXPECT_EQ(f.fake->writes(), 0u);
        EXPECT_EQ(counter_of(file_bytes(f.key_file())), 7u);
    }
}

// The key lives in the Secret Service and sign-ins are stored; another
// process then gets no answer from the service (a locked keyring's prompt,
// a D-Bus timeout). Its sign-ins must survive: no new key, no reset, no key
// in the clear.
TEST(KeyStore, AnUnansweredReadNeverReplacesTheKeyNorResetsSignIns) {
    const SecretStoreFailure failures[] = {
        {Kind::NoAccess, "no reply", true},
        {Kind::Platform, "refused"},
    };
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.to_string());
        StoreFixture f;
        ASSERT_TRUE(f.run(f.store->store_user_token({"example.com"}, "https://auth.example.com", "u1", "tok", {})));
        const std::string map_before = file_text(f.map_file());
        const auto key_before = f.fake->get("varn_encryption_key");
        ASSERT_TRUE(key_before);
        varn_credential::TokenStoreOptions o;
        o.env = varn_testing::env_of({{"VARN_AUTH_PATH", f.folder.string()}});
        o.default_folder = [user = f.user_folder()] { return std::optional(user); };
        o.secure_store = f.fake;
        varn_credential::TokenStore other(std::move(o));
        f.fake->fail_reads(failure);
        auto token = f.run(other.load_user_token_checked("example.com", "https://auth.example.com", "u1"));
        EXPECT_FALSE(token);
        EXPECT_EQ(file_text(f.map_file()), map_before);
        EXPECT_EQ(f.fake->get("varn_encryption_key"), key_before);
        EXPECT_FALSE(std::filesystem::exists(f.key_file()));
        // Once the service answers again, the sign-in is there.
        f.fake->fail_reads(std::nullopt);
        auto again = f.run(other.load_user_token_checked("example.com", "https://auth.example.com", "u1"));
        ASSERT_TRUE(again) << again.error().to_string();
        EXPECT_EQ(*again, "tok");
    }
}

TEST(KeyStore, OneLiveHomeAfterTheSecretServiceReturns) {
    // A key written to the file while the service was away, then seen again.
    StoreFixture f;
    std::filesystem::create_directories(f.folder);
    f.fake->set("varn_encryption_key", record(3, 0x55));
    write_bytes(f.key_file(), record(8, 0x55));
    auto key = f.run(f.store->load_secret());
    ASSERT_TRUE(key);
    EXPECT_EQ(key->nonce_counter, 8u);
    EXPECT_EQ(counter_of(*f.fake->get("varn_encryption_key")), 8u);
    EXPECT_FALSE(std::filesystem::exists(f.key_file()));

    // The stale home is the file: it goes, the service's counter stays.
    StoreFixture g;
    std::filesystem::create_directories(g.folder);
    g.fake->set("varn_encryption_key", record(12, 0x55));
    write_bytes(g.key_file(), record(8, 0x55));
    auto k2 = g.run(g.store->load_secret());
    ASSERT_TRUE(k2);
    EXPECT_EQ(k2->nonce_counter, 12u);
    EXPECT_FALSE(std::filesystem::exists(g.key_file()));

    // A different key in the file is left alone; the service's key wins.
    StoreFixture h;
    std::filesystem::create_directories(h.folder);
    h.fake->set("varn_encryption_key", record(2, 0x55));
    write_bytes(h.key_file(), record(40, 0x66));
    auto k3 = h.run(h.store->load_secret());
    ASSERT_TRUE(k3);
    EXPECT_EQ(k3->nonce_counter, 2u);
    EXPECT_TRUE(std::filesystem::exists(h.key_file()));
}

TEST(KeyStore, UnreadableFallbackFileIsAnErrorAndNothingIsReset) {
    StoreFixture f(fallback_env());
    // Something that exists at the key file's path but cannot be read as one.
    std::filesystem::create_directories(f.key_file());
    write_bytes(f.map_file(), {'x'});
    auto key = f.run(f.store->load_secret());
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().to_string().rfind("Failed to read secret from fallback path", 0), 0u);
    EXPECT_EQ(file_text(f.map_file()), "x");
}

TEST(KeyStore, ResetEmptiesTheMapButKeepsTheKey) {
    StoreFixture f(fallback_env());
    ASSERT_TRUE(f.run(f.store->store_user_token({"example.com"}, "https://auth.example.com", "u1", "tok", {})));
    auto before = file_bytes(f.key_file());
    ASSERT_TRUE(f.run(f.store->reset_tokens()));
    EXPECT_EQ(file_text(f.map_file()), "remotes = []\n");
    EXPECT_EQ(file_bytes(f.key_file()), before);
    EXPECT_TRUE(f.run(f.store->list_identities("https://auth.example.com")).empty());
}

}  // namespace

#ifdef VARN_CREDENTIAL_TOOL
#include "varn_testing/child_process.hpp"

namespace {

// A machine without a Secret Service (no session bus) must read as
// "unavailable", so the fallback file serves.
TEST(DesktopSecretStore, NoServiceReadsAsUnavailable) {
    auto [status, out] = varn_testing::run_child(VARN_CREDENTIAL_TOOL, {"probe", "/nonexistent"}, "", {"DBUS_"});
    ASSERT_TRUE(varn_testing::exited_ok(status));
    EXPECT_EQ(out, "no-access\n");
}

}  // namespace
namespace {

// The key's real home: a Secret Service (gnome-keyring on a private bus and
// a throw-away home) keeps the key, and no fallback file appears.
TEST(DesktopSecretStore, RealKeyringKeepsTheKey) {
    if (!std::filesystem::exists("/usr/bin/gnome-keyring-daemon") || !std::filesystem::exists("/usr/bin/dbus-run-session"))
        GTEST_SKIP() << "no gnome-keyring";
#if defined(__SANITIZE_THREAD__)
    // glib's own threads are not instrumented: the thread checker reports
    // their allocator, not this code.
    GTEST_SKIP() << "glib under the thread checker";
#endif
    varn_testing::TempDir dir;
    auto home = dir.path() / "home";
    std::filesystem::create_directories(home);
    auto [status, out] = varn_testing::run_child(
        "/bin/sh",
        {"-c",
         "HOME=\"$1\" XDG_DATA_HOME=\"$1\" dbus-run-session -- sh -c "
         "'echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; \"$0\" keyring \"$1\"' "
         "\"$0\" \"$2\" 2>/dev/null",
         VARN_CREDENTIAL_TOOL, home.string(), (dir.path() / "auth").string()},
        "", {"DBUS_"});
    ASSERT_TRUE(varn_testing::exited_ok(status)) << out;
    // The daemon's forked half may announce its control socket on the shared
    // output after the redirect; the tool's own answer is the last line.
    const auto tail = out.rfind('\n', out.size() >= 2 ? out.size() - 2 : 0);
    const std::string last = tail == std::string::npos ? out : out.substr(tail + 1);
    EXPECT_EQ(last, "keyring\n") << out;
}

}  // namespace
#endif

namespace {

TEST(AuthFolder, ChoiceAndFailures) {
    LogCapture logs;
    varn_testing::TempDir dir;
    varn_testing::TestRuntime rt;
    auto make = [&](Env env, std::optional<std::filesystem::path> home) {
        varn_credential::TokenStoreOptions o;
        o.env = varn_testing::env_of(std::move(env));
        o.default_folder = [home] { return home; };
        return std::make_unique<varn_credential::TokenStore>(std::move(o));
    };
    // An empty VARN_AUTH_PATH counts as unset; no per-user folder is an error.
    auto none = make(Env{{"VARN_AUTH_PATH", ""}}, std::nullopt);
    auto missing = none->base_path(false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "Failed to find base path");
    auto user = make(Env{}, dir.path() / "cfg" / "varn");
    EXPECT_EQ(*user->base_path(false), dir.path() / "cfg" / "varn");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "cfg"));
    EXPECT_EQ(*user->fallback_path("varn_encryption_key", true), dir.path() / "cfg" / "varn" / "sec-varn_encryption_key");
    EXPECT_EQ(mode_of(dir.path() / "cfg" / "varn"), 0700u);
    // A folder that cannot be made (a file is in the way).
    write_bytes(dir.path() / "blocker", {'x'});
    auto blocked = make(Env{{"VARN_AUTH_PATH", (dir.path() / "blocker" / "auth").string()}}, std::nullopt);
    auto err = blocked->base_path(true);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().to_string().rfind("Failed to find base path: ", 0), 0u);
    EXPECT_EQ(logs.count("Failed to find base path: "), 1u);
    // A store lock in a folder that does not exist: the lock path is named.
    auto r = rt.run(user->lock_store_file(dir.path() / "nowhere" / "tokens.toml"));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().to_string().rfind("Failed to lock store file: ", 0), 0u);
    EXPECT_EQ(logs.count("Failed to lock store file: "), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere"));
}

}  // namespace
