#include <gtest/gtest.h>

#include <cstdio>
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
