// The lock and admin clients against the loopback remote: the exact request
// bytes, locks taken, listed and released under the caller's token, and an
// obliterate reaching the admin service.
#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>

#include "varn_base/log.hpp"
#include "varn_testing/remote/services.hpp"
#include "varn_testing/remote/test_remote.hpp"
#include "varn_testing/runtime.hpp"
#include "varn_transport/grpc/client.hpp"
#include "varn_transport/grpc/lock_client.hpp"

using namespace varn_transport;
using namespace varn_transport::grpc;
using varn_base::Task;
namespace kind = varn_error_set::kind;

namespace {

const auth::RepositoryId kRepo = {7, 7, 7};

ResourceInfo resource(std::string path, uint8_t b) {
    ResourceInfo r;
    r.description = std::move(path);
    r.branch.fill(b);
    r.hash.fill(static_cast<uint8_t>(b + 1));
    return r;
}
std::string raw(std::span<const uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }
// The 57-byte field of one resource with description "a".
std::string wire_of(const ResourceInfo& r) {
    return std::string("\x0a\x37\x0a\x10", 4) + raw(r.branch) + "\x12\x20" + raw(r.hash) + "\x1a\x01" + r.description;
}

class Locks : public ::testing::Test {
protected:
    void SetUp() override {
        remote = varn_testing::TestRemote::start();
        services = varn_testing::RemoteServices::install(*remote);
        services->add_user("u-alice", "alice", "Alice");
        auto url = fmt::format("grpc://127.0.0.1:{}", remote->h2c_port());
        shared = **rt.run(connect_channel(url, {}, false, {}));
        auto token = services->issue_user_token("u-alice");
        auto holder = std::make_shared<TokenHolder>("127.0.0.1", auth::IdentityAuthorization{"user", token, "u-alice"});
        locks = std::make_shared<LockClient>(std::make_shared<UnaryClient>(
            shared, ClientConfig{kLockTarget, kChannelMaxMessage, TokenKind::Repository, true}, kRepo, "", "", holder));
        admin = std::make_shared<AdminClient>(std::make_shared<UnaryClient>(
            shared, ClientConfig{kAdminTarget, kDefaultMaxResponse, TokenKind::Repository, true}, kRepo, "", "", holder));
    }
    void TearDown() override {
        locks.reset();
        admin.reset();
        shared.reset();
        remote.reset();
    }
    template <class T>
    T run(Task<T> t) {
        return *rt.run(std::move(t));
    }
    varn_testing::RecordedCall last() { return remote->calls().back(); }

    varn_testing::TestRuntime rt;
    std::unique_ptr<varn_testing::TestRemote> remote;
    std::shared_ptr<varn_testing::RemoteServices> services;
    std::shared_ptr<SharedChannel> shared;
    std::shared_ptr<LockClient> locks;
    std::shared_ptr<AdminClient> admin;
};

TEST_F(Locks, LockListReleaseRoundTripWithExactRequests) {
    auto a = resource("a", 0x11);
    auto taken = run(locks->lock({a}, std::nullopt));
    ASSERT_TRUE(taken.has_value()) << taken.error().to_string();
    EXPECT_EQ(last().path, "/wyv.lock.LockService/Lock");
    EXPECT_EQ(last().requests.at(0), wire_of(a));
    EXPECT_EQ(last().header("varn-partition-bin"), raw(kRepo));
    ASSERT_EQ(taken->size(), 1u);
    EXPECT_EQ((*taken)[0].resource, a);
    EXPECT_EQ((*taken)[0].owner, "u-alice");

    auto b = resource("a", 0x22);
    auto on_behalf = run(locks->lock({b}, std::string("u")));
    ASSERT_TRUE(on_behalf.has_value());
    EXPECT_EQ(last().path, "/wyv.lock.LockService/AdminLock");
    EXPECT_EQ(last().requests.at(0), wire_of(b) + "\x12\x01u");
    EXPECT_EQ(on_behalf->at(0).owner, "u");

    struct QueryCase {
        std::optional<std::array<uint8_t, 16>> branch;
        std::optional<std::string> owner, description;
        std::string wire;
        size_t found;
    } queries[] = {
        {std::nullopt, std::nullopt, std::nullopt, "", 2},
        {a.branch, std::nullopt, std::nullopt, std::string("\x0a\x10", 2) + raw(a.branch), 1},
        {std::nullopt, std::string(""), std::nullopt, std::string("\x12\x00", 2), 0},
        {std::nullopt, std::string("u"), std::nullopt, "\x12\x01u", 1},
        {std::nullopt, std::nullopt, std::string("a"), "\x1a\x01" "a", 2},
    };
    for (const auto& q : queries) {
        auto found = run(locks->query(q.branch, q.owner, q.description));
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(last().requests.at(0), q.wire);
        EXPECT_EQ(found->size(), q.found) << q.wire.size();
    }

    auto status = run(locks->status({a}));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(last().requests.at(0), wire_of(a));
    ASSERT_EQ(status->size(), 1u);
    EXPECT_GT(status->at(0).locked_at_ms, 0);

    // Only our own lock is released; b belongs to "u".
    auto released = run(locks->unlock({a, b}));
    ASSERT_TRUE(released.has_value());
    EXPECT_EQ(last().requests.at(0), wire_of(a) + wire_of(b));
    EXPECT_EQ(*released, std::vector<ResourceInfo>{a});
    EXPECT_EQ(run(locks->status({})).value().size(), 0u);
    EXPECT_TRUE(last().requests.at(0).empty());
}

std::atomic<int> g_lock_lines{0};

TEST_F(Locks, RenewalRepeatsTheLine) {
    g_lock_lines = 0;
    varn_base::log::install(
        [](uint32_t, const char* t, size_t tl, const char* m, size_t ml) {
            if (std::string_view(t, tl) == kLockTarget && std::string_view(m, ml) == "Locking resources") ++g_lock_lines;
        },
        varn_base::log::kDebug);
    remote->script(varn_testing::Script::fail("/wyv.lock.LockService/Lock", {14, "away"}));
    auto taken = run(locks->lock({resource("a", 1)}, std::nullopt));
    varn_base::log::install(nullptr, 0);
    ASSERT_TRUE(taken.has_value()) << taken.error().to_string();
    EXPECT_EQ(remote->call_count(), 2u);
    EXPECT_EQ(shared->generation(), 2u);
    EXPECT_EQ(g_lock_lines.load(), 2);
}

TEST_F(Locks, ObliterateReachesTheAdminService) {
    varn_base::Address address;
    address.hash.bytes.fill(0x5a);
    address.context.bytes.fill(0x0c);
    auto done = run(admin->obliterate(address));
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    EXPECT_EQ(last().requests.at(0), std::string("\x0a\x34\x0a\x20", 4) + raw(address.hash.bytes) + "\x12\x10" +
                                         raw(address.context.bytes));
    ASSERT_EQ(services->obliterated().size(), 1u);
    EXPECT_EQ(services->obliterated()[0], raw(address.hash.bytes) + raw(address.context.bytes));
}

}  // namespace
