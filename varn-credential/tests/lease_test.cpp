#include <gtest/gtest.h>

#include <unistd.h>

#include <set>

#include "credential_fixture.hpp"
#include "varn_testing/child_process.hpp"

namespace {

using namespace cred_test;
using namespace std::chrono_literals;
namespace token_store = varn_credential::token_store;

constexpr const char* kAuth = "https://auth.example.com";

std::string openssl_name(const std::string& key) {
    // The digest as the usual tools compute it, fed through a file so the
    // zero byte survives.
    varn_testing::TempDir d;
    auto p = d.path() / "key";
    write_bytes(p, std::vector<uint8_t>(key.begin(), key.end()));
    auto [status, out] = varn_testing::run_child(
        "/bin/sh", {"-c", "openssl dgst -sha256 -binary \"$0\" | basenc --base64url", p.string()});
    EXPECT_TRUE(varn_testing::exited_ok(status));
    while (!out.empty() && (out.back() == '\n' || out.back() == '=')) out.pop_back();
    return "authentication-refresh-" + out;
}

TEST(LeaseName, MatchesTheStandardToolsAndSeparatesItsParts) {
    struct Case {
        const char* endpoint;
        const char* identity;
        std::string key;
    };
    const Case cases[] = {
        {"https://auth.example.com", "user-1", std::string("https://auth.example.com") + '\0' + "user-1"},
        {"https://auth.example.com///", "user-1", std::string("https://auth.example.com") + '\0' + "user-1"},
        {"https://x.test/ab", "c", std::string("https://x.test/ab") + '\0' + "c"},
        {"https://x.test/a", "bc", std::string("https://x.test/a") + '\0' + "bc"},
        {"https://X.test", "ü", std::string("https://X.test") + '\0' + "ü"},
    };
    std::set<std::string> names;
    for (const auto& c : cases) {
        auto name = token_store::lease_name(c.endpoint, c.identity);
        EXPECT_EQ(name, openssl_name(c.key)) << c.endpoint;
        EXPECT_EQ(name.size(), 66u);
        EXPECT_EQ(name.find_first_not_of("authentication-refresh-ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_"),
                  std::string::npos);
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 4u);  // only the trailing slashes fold together
}

struct LeaseFixture : StoreFixture {
    LeaseFixture() : StoreFixture(fallback_env()) {
        EXPECT_TRUE(run(store->store_user_token({"example.com"}, kAuth, "u1", "user-token-1", "refresh-1")));
        EXPECT_TRUE(run(store->store_user_token({"example.com"}, kAuth, "norefresh", "user-token-2", std::nullopt)));
    }
};

TEST(Lease, HoldsTheLockAndReadsBothTokens) {
    LeaseFixture f;
    auto lease = f.run(f.store->acquire_refresh_lease("https://auth.example.com//", "u1"));
    ASSERT_TRUE(lease) << lease.error().to_string();
    EXPECT_EQ(lease->auth_endpoint, kAuth);
    EXPECT_EQ(lease->token, "user-token-1");
    EXPECT_EQ(lease->refresh_token, "refresh-1");
    auto lock_file = f.folder / (token_store::lease_name(kAuth, "u1") + ".lock");
    EXPECT_TRUE(std::filesystem::exists(lock_file));
    EXPECT_EQ(lock_file.filename().string().size(), 71u);
    EXPECT_FALSE(std::filesystem::exists(f.folder / token_store::lease_name(kAuth, "u1")));
    // A second taker polls, and gives up after its limit on the clock.
    auto second = f.rt.spawn(f.store->acquire_refresh_lease(kAuth, "u1"));
    f.rt.clock->wait_for_timers(1);
    for (int i = 0; i < 199; ++i) {
        f.rt.clock->advance(25ms);
        f.rt.clock->wait_for_timers(1);
    }
    EXPECT_FALSE(second.is_finished());
    f.rt.clock->advance(25ms);
    auto timed_out = std::move(second).wait();
    ASSERT_TRUE(timed_out);
    EXPECT_FALSE(*timed_out);
    // Another identity's lease is independent.
    auto other = f.run(f.store->acquire_refresh_lease(kAuth, "norefresh"));
    EXPECT_FALSE(other);  // no refresh token: not found, lease released
    EXPECT_TRUE(other.error().is<varn_error_set::kind::TokenNotFound>());
    // Released on drop: taken again at once.
    lease = std::unexpected(varn_credential::TokenStoreError::internal("dropped"));
    EXPECT_TRUE(f.run(f.store->acquire_refresh_lease(kAuth, "u1")));
}

TEST(Lease, WaiterGetsTheTokensTheHolderStored) {
    LeaseFixture f;
    auto held = f.run(f.store->acquire_refresh_lease(kAuth, "u1"));
    ASSERT_TRUE(held);
    auto waiter = f.rt.spawn(f.store->acquire_refresh_lease(kAuth, "u1"));
    f.rt.clock->wait_for_timers(1);
    ASSERT_TRUE(f.run(f.store->store_user_token({"example.com"}, kAuth, "u1", "user-token-NEW", "refresh-NEW")));
    held = std::unexpected(varn_credential::TokenStoreError::internal("released"));
    f.rt.clock->advance(25ms);
    auto got = std::move(waiter).wait();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->token, "user-token-NEW");
    EXPECT_EQ((*got)->refresh_token, "refresh-NEW");
}

TEST(Lease, EmptyPartsTakeNoLock) {
    LeaseFixture f;
    for (auto [endpoint, identity] : {std::pair{"///", "u1"}, std::pair{"", "u1"}, std::pair{kAuth, ""}}) {
        auto r = f.run(f.store->acquire_refresh_lease(endpoint, identity));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is<varn_error_set::kind::TokenNotFound>());
    }
    for (const auto& e : std::filesystem::directory_iterator(f.folder))
        EXPECT_EQ(e.path().filename().string().find("authentication-refresh-"), std::string::npos);
}

#ifdef VARN_CREDENTIAL_TOOL
TEST(Lease, AnotherProcessHoldingTheLeaseTimesUsOut) {
    LeaseFixture f;
    auto child = varn_testing::spawn_child(VARN_CREDENTIAL_TOOL, {"lease", f.folder.string(), kAuth, "u1"});
    std::string line;
    char c;
    while (::read(child.stdout_fd, &c, 1) == 1 && c != '\n') line += c;
    ASSERT_EQ(line, "held user-token-1");
    auto mine = f.rt.spawn(f.store->acquire_refresh_lease(kAuth, "u1"));
    f.rt.clock->wait_for_timers(1);
    for (int i = 0; i < 199; ++i) {
        f.rt.clock->advance(25ms);
        f.rt.clock->wait_for_timers(1);
    }
    EXPECT_FALSE(mine.is_finished());
    f.rt.clock->advance(25ms);
    auto r = std::move(mine).wait();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    ::close(child.stdin_fd);
    child.stdin_fd = -1;
    EXPECT_TRUE(varn_testing::exited_ok(varn_testing::wait_child(child)));
    EXPECT_TRUE(f.run(f.store->acquire_refresh_lease(kAuth, "u1")));
}
#endif

}  // namespace
