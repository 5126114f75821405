#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <sys/stat.h>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <unistd.h>

#include "credential_fixture.hpp"
#include "varn_base/base64.hpp"
#include "varn_testing/child_process.hpp"

namespace {

using namespace cred_test;

std::string python(const std::string& script, const std::vector<std::string>& args = {}) {
    std::vector<std::string> all = {"-c", script};
    all.insert(all.end(), args.begin(), args.end());
    auto [status, out] = varn_testing::run_child("/usr/bin/python3", all);
    EXPECT_TRUE(varn_testing::exited_ok(status)) << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string hex(const std::vector<uint8_t>& b) {
    std::string s;
    for (auto x : b) s += fmt::format("{:02x}", x);
    return s;
}

TEST(Seal, PythonAesGcmOpensOursAndOursOpensPython) {
    StoreFixture f;
    f.fake->set("varn_encryption_key", record(1, 0x00));
    std::vector<uint8_t> key(32);
    for (size_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 7 + 3);
    auto rec = varn_credential::token_store::with_counter_prefix(key, 41);
    f.fake->set("varn_encryption_key", rec);

    const std::string token = "eyJhbGciOiJIUzI1NiJ9.payload.sig-é";
    auto sealed = f.run(f.store->encrypt_user_token(token));
    ASSERT_TRUE(sealed);
    const char* open_py = R"(
import sys, base64
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = bytes.fromhex(sys.argv[1]); raw = base64.b64decode(sys.argv[2], validate=True)
c = int.from_bytes(raw[:4], 'little')
pt = AESGCM(key).decrypt(b'\0'*8 + c.to_bytes(4, 'big'), raw[4:], None)
assert pt[-16:] == b'\0'*16
print(c, pt[:-16].decode())
)";
    EXPECT_EQ(python(open_py, {hex(key), *sealed}), "41 " + token);
    EXPECT_EQ(counter_of(*f.fake->get("varn_encryption_key")), 42u);

    const char* seal_py = R"(
import sys, base64
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = bytes.fromhex(sys.argv[1]); c = 77
ct = AESGCM(key).encrypt(b'\0'*8 + c.to_bytes(4, 'big'), sys.argv[2].encode() + b'\0'*16, None)
print(base64.b64encode(c.to_bytes(4, 'little') + ct).decode())
)";
    auto theirs = python(seal_py, {hex(key), "python-made token"});
    auto opened = f.run(f.store->decrypt_user_token(theirs));
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(*opened, "python-made token");
}

TEST(Seal, LengthsFollowTheTokenLength) {
    StoreFixture f(fallback_env());
    for (size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 100u}) {
        std::string token(n, 'x');
        auto sealed = f.run(f.store->encrypt_user_token(token));
        ASSERT_TRUE(sealed);
        EXPECT_EQ(sealed->size(), 4 * ((n + 36 + 2) / 3)) << n;
        auto opened = f.run(f.store->decrypt_user_token(*sealed));
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, token);
    }
    auto a = f.run(f.store->encrypt_user_token("same"));
    auto b = f.run(f.store->encrypt_user_token("same"));
    EXPECT_NE(*a, *b);
}

TEST(Seal, CounterStopsBeforeItWraps) {
    StoreFixture f;
    f.fake->set("varn_encryption_key", record(0xFFFFFFFEu));
    auto last = f.run(f.store->encrypt_user_token("t"));
    ASSERT_TRUE(last);
    EXPECT_EQ(counter_of(*varn_base::base64::decode(*last)), 0xFFFFFFFEu);
    EXPECT_EQ(counter_of(*f.fake->get("varn_encryption_key")), 0xFFFFFFFFu);
    auto writes = f.fake->writes();
    auto refused = f.run(f.store->encrypt_user_token("t"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Encryption nonce exhausted");
    EXPECT_EQ(f.fake->writes(), writes);
    EXPECT_EQ(counter_of(*f.fake->get("varn_encryption_key")), 0xFFFFFFFFu);
}

TEST(Seal, DamagedTextsDoNotOpen) {
    LogCapture logs;
    StoreFixture f(fallback_env());
    const std::string token = "a token of some length ~~~ ???";
    auto sealed = f.run(f.store->encrypt_user_token(token));
    ASSERT_TRUE(sealed);
    auto raw = *varn_base::base64::decode(*sealed);
    std::vector<std::string> bad;
    for (size_t i = 0; i < raw.size(); ++i) {
        auto c = raw;
        c[i] ^= 0x01;
        bad.push_back(varn_base::base64::encode(c));
    }
    bad.push_back(varn_base::base64::encode_url(raw));                    // URL-safe alphabet, unpadded
    bad.push_back(sealed->substr(0, sealed->find('=')));                  // padding dropped
    bad.push_back(sealed->substr(0, 20) + "\n" + sealed->substr(20));     // line break
    for (size_t n = 0; n < 20; ++n) bad.push_back(varn_base::base64::encode(std::vector<uint8_t>(raw.begin(), raw.begin() + n)));
    for (const auto& b : bad) {
        if (b == *sealed) continue;
        auto r = f.run(f.store->decrypt_user_token(b));
        ASSERT_FALSE(r) << b;
        EXPECT_EQ(r.error().to_string().rfind("Failed to decrypt user token", 0), 0u) << r.error().to_string();
    }
    // No log line or error shows the token or the sealed text.
    EXPECT_EQ(logs.all().find(token), std::string::npos);
    EXPECT_EQ(logs.all().find(*sealed), std::string::npos);
}

TEST(Seal, ShortPlaintextWithValidTagOpensWhole) {
    StoreFixture f;
    std::vector<uint8_t> key(32, 9);
    f.fake->set("varn_encryption_key", varn_credential::token_store::with_counter_prefix(key, 1));
    auto k = varn_base::crypto::AesGcmKey::make(key);
    auto n = varn_credential::token_store::nonce_for_counter(5);
    auto ct = k->seal(n, {}, varn_base::base64::as_bytes("short"));
    auto text = varn_base::base64::encode(varn_credential::token_store::with_counter_prefix(*ct, 5));
    auto opened = f.run(f.store->decrypt_user_token(text));
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, "short");
}

TEST(Seal, KeyOfWrongLengthFailsToBuildTheCipher) {
    StoreFixture f;
    f.fake->set("varn_encryption_key", record(1, 0x42, 1));
    auto r = f.run(f.store->encrypt_user_token("t"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().rfind("Failed to create unbound key", 0), 0u);
}

TEST(Seal, RefusedStoreWriteSealsNothingAndKeepsTheCache) {
    StoreFixture f;
    f.fake->set("varn_encryption_key", record(10));
    ASSERT_TRUE(f.run(f.store->get_key()));
    f.fake->fail_writes(varn_credential::SecretStoreFailure{varn_credential::SecretStoreFailure::Kind::Platform, "no"});
    auto r = f.run(f.store->encrypt_user_token("t"));
    ASSERT_FALSE(r);
    EXPECT_EQ(counter_of(*f.fake->get("varn_encryption_key")), 10u);
    auto cached = f.run(f.store->get_key());
    EXPECT_EQ(cached->nonce_counter, 10u);
    EXPECT_FALSE(std::filesystem::exists(f.key_file()));  // never in the clear
}

// A Secret Service shared by every store of the user whose writes can be
// held (an unanswered prompt, a slow bus) until the test lets them land.
struct HeldKeyring final : varn_credential::SecretStore {
    using Failure = varn_credential::SecretStoreFailure;
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, std::vector<uint8_t>, std::less<>> items;
    bool hold_next_write = false, released = false;
    std::atomic<int> held{0};

    std::atomic<int> reads{0};
    std::expected<std::vector<uint8_t>, Failure> read(std::string_view target) override {
        std::lock_guard lock(mu);
        ++reads;
        auto it = items.find(target);
        if (it == items.end()) return std::unexpected(Failure{Failure::Kind::NotFound, {}});
        return it->second;
    }
    std::expected<void, Failure> write(std::string_view target, const std::vector<uint8_t>& secret) override {
        std::unique_lock lock(mu);
        if (hold_next_write) {
            hold_next_write = false;
            held = 1;
            cv.wait(lock, [&] { return released; });
        }
        items[std::string(target)] = secret;
        return {};
    }
    void release() {
        {
            std::lock_guard lock(mu);
            released = true;
        }
        cv.notify_all();
    }
    uint32_t counter() {
        std::lock_guard lock(mu);
        return counter_of(items["varn_encryption_key"]);
    }
};

// Whether some lock request on `file` waits (the kernel lists it in
// /proc/locks with "->").
bool lock_waited_on(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return false;
    std::ifstream in("/proc/locks");
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    std::string line;
    while (std::getline(in, line))
        if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
    return false;
}

uint32_t sealed_counter(const std::string& sealed) { return counter_of(*varn_base::base64::decode(sealed)); }

std::unique_ptr<varn_credential::TokenStore> keyring_store(const std::shared_ptr<HeldKeyring>& ring,
                                                           const std::filesystem::path& auth,
                                                           const std::filesystem::path& user) {
    varn_credential::TokenStoreOptions o;
    o.env = varn_testing::env_of({{"VARN_AUTH_PATH", auth.string()}});
    o.default_folder = [user] { return std::optional(user); };
    o.secure_store = ring;
    return std::make_unique<varn_credential::TokenStore>(std::move(o));
}

// One Secret Service entry holds the key and counter for every auth folder
// of the user: seals from two folders must never take the same counter.
TEST(Seal, TwoAuthFoldersOnOneKeyringNeverShareACounter) {
    varn_testing::TempDir tmp;
    auto ring = std::make_shared<HeldKeyring>();
    ring->items["varn_encryption_key"] = record(5);
    auto a = keyring_store(ring, tmp.path() / "a", tmp.path() / "user");
    auto b = keyring_store(ring, tmp.path() / "b", tmp.path() / "user");
    varn_testing::TestRuntime rt_a, rt_b;
    ring->hold_next_write = true;
    auto sealing_a = rt_a.spawn(a->encrypt_user_token("secret-A"));
    varn_testing::wait_until([&] { return ring->held.load() == 1; });
    auto sealing_b = rt_b.spawn(b->encrypt_user_token("secret-B"));
    // B either waits for A's counter (right) or has read the old one.
    varn_testing::wait_until([&] {
        return lock_waited_on(tmp.path() / "user" / "varn_encryption_key.lock") || ring->reads.load() >= 2;
    });
    ring->release();
    auto sealed_a = std::move(sealing_a).wait();
    auto sealed_b = std::move(sealing_b).wait();
    ASSERT_TRUE(sealed_a && *sealed_a && sealed_b && *sealed_b);
    EXPECT_NE(sealed_counter(**sealed_a), sealed_counter(**sealed_b));
    EXPECT_EQ(ring->counter(), 7u);
}

// A counter write that overruns its limit may still land later. The seal
// that made it fails (it never falls back to the file), and nobody moves the
// counter until the late write has landed, so it cannot roll the counter
// back under later seals.
TEST(Seal, AKeyringWriteThatOverrunsFailsTheSealAndNeverRollsTheCounterBack) {
    varn_testing::TempDir tmp;
    auto ring = std::make_shared<HeldKeyring>();
    ring->items["varn_encryption_key"] = record(5);
    auto p = keyring_store(ring, tmp.path() / "auth", tmp.path() / "user");
    auto q = keyring_store(ring, tmp.path() / "auth", tmp.path() / "user");
    varn_testing::TestRuntime rt_p, rt_q;
    ring->hold_next_write = true;
    auto sealing_p = rt_p.spawn(p->encrypt_user_token("P-token"));
    varn_testing::wait_until([&] { return ring->held.load() == 1; });
    rt_p.clock->wait_for_timers(1);
    rt_p.clock->advance(std::chrono::seconds(5));
    auto sealed_p = std::move(sealing_p).wait();
    ASSERT_TRUE(sealed_p);
    EXPECT_FALSE(*sealed_p);
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "auth" / "sec-varn_encryption_key"));
    auto sealing_q1 = rt_q.spawn(q->encrypt_user_token("Q-token-1"));
    ring->release();  // the given-up write lands
    auto q1 = std::move(sealing_q1).wait();
    ASSERT_TRUE(q1 && *q1) << (q1 && !*q1 ? q1->error().to_string() : "");
    auto q2 = rt_q.run(q->encrypt_user_token("Q-token-2"));
    ASSERT_TRUE(q2 && *q2);
    EXPECT_EQ(sealed_counter(**q1), 6u);
    EXPECT_EQ(sealed_counter(**q2), 7u);
    EXPECT_EQ(ring->counter(), 8u);
}

// A counter that is not found advanced right after the write (an entry
// changed under the store) seals nothing.
TEST(Seal, ACounterNotAdvancedInTheKeyringSealsNothing) {
    struct Forgetful final : varn_credential::SecretStore {
        std::vector<uint8_t> entry = record(9);
        std::expected<std::vector<uint8_t>, varn_credential::SecretStoreFailure> read(std::string_view) override {
            return entry;
        }
        std::expected<void, varn_credential::SecretStoreFailure> write(std::string_view,
                                                                       const std::vector<uint8_t>&) override {
            return {};  // answers success, keeps the old value
        }
    };
    varn_testing::TempDir tmp;
    varn_credential::TokenStoreOptions o;
    o.env = varn_testing::env_of({{"VARN_AUTH_PATH", (tmp.path() / "auth").string()}});
    o.default_folder = [user = tmp.path() / "user"] { return std::optional(user); };
    o.secure_store = std::make_shared<Forgetful>();
    varn_credential::TokenStore store(std::move(o));
    varn_testing::TestRuntime rt;
    auto sealed = rt.run(store.encrypt_user_token("t"));
    ASSERT_TRUE(sealed);
    ASSERT_FALSE(*sealed);
    EXPECT_NE(sealed->error().to_string().find("not advanced"), std::string::npos) << sealed->error().to_string();
}

#ifdef VARN_CREDENTIAL_TOOL
TEST(Seal, TwoProcessesNeverShareACounter) {
    varn_testing::TempDir dir;
    auto folder = (dir.path() / "auth").string();
    auto a = varn_testing::spawn_child(VARN_CREDENTIAL_TOOL, {"seal", folder, "200"});
    auto b = varn_testing::spawn_child(VARN_CREDENTIAL_TOOL, {"seal", folder, "200"});
    auto read_all = [](varn_testing::Child& c) {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(c.stdout_fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    };
    std::string out_a = read_all(a), out_b = read_all(b);
    EXPECT_TRUE(varn_testing::exited_ok(varn_testing::wait_child(a)));
    EXPECT_TRUE(varn_testing::exited_ok(varn_testing::wait_child(b)));
    std::set<uint32_t> seen;
    size_t lines = 0;
    for (const auto* out : {&out_a, &out_b}) {
        std::istringstream in(*out);
        std::string line;
        while (std::getline(in, line)) {
            ++lines;
            seen.insert(static_cast<uint32_t>(std::stoul(line)));
        }
    }
    EXPECT_EQ(lines, 400u);
    EXPECT_EQ(seen.size(), 400u);
    EXPECT_EQ(*seen.begin(), 1u);
    EXPECT_EQ(*seen.rbegin(), 400u);
}

TEST(Seal, TwoOpenersOnAFreshFolderMakeOneKey) {
    for (int round = 0; round < 5; ++round) {
        varn_testing::TempDir dir;
        auto folder = (dir.path() / "auth").string();
        auto a = varn_testing::spawn_child(VARN_CREDENTIAL_TOOL, {"key", folder});
        auto b = varn_testing::spawn_child(VARN_CREDENTIAL_TOOL, {"key", folder});
        auto line = [](varn_testing::Child& c) {
            std::string out;
            char buf[256];
            ssize_t n;
            while ((n = ::read(c.stdout_fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
            return out;
        };
        auto ka = line(a), kb = line(b);
        EXPECT_TRUE(varn_testing::exited_ok(varn_testing::wait_child(a)));
        EXPECT_TRUE(varn_testing::exited_ok(varn_testing::wait_child(b)));
        EXPECT_EQ(ka, kb);
        EXPECT_EQ(ka.rfind("error", 0), std::string::npos);
    }
}
#endif

}  // namespace
