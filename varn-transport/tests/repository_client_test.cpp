// The repository client against the loopback remote: repositories round
// trip, requests carry the user token and no id metadata.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "varn_testing/remote/services.hpp"
#include "varn_testing/remote/test_remote.hpp"
#include "varn_testing/runtime.hpp"
#include "varn_transport/grpc/client.hpp"
#include "varn_transport/grpc/repository_client.hpp"

using namespace varn_transport;
using namespace varn_transport::grpc;
using varn_base::Hash;
using varn_base::Task;
namespace kind = varn_error_set::kind;

namespace {

const RepositoryKey kGame = {0x10, 1};
const RepositoryKey kTools = {0x20, 2};
const RepositoryKey kBranch = {0x30, 3};

Hash hash_of(uint8_t b) {
    Hash h;
    h.bytes.fill(b);
    return h;
}
std::string raw(std::span<const uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

class Repository : public ::testing::Test {
protected:
    void SetUp() override {
        remote = varn_testing::TestRemote::start();
        services = varn_testing::RemoteServices::install(*remote);
        auto url = fmt::format("grpc://127.0.0.1:{}", remote->h2c_port());
        shared = **rt.run(connect_channel(url, {}, false, {}));
        auto holder = std::make_shared<TokenHolder>("127.0.0.1", auth::IdentityAuthorization{"user-t", "repo-t", "alice"});
        auto unary = std::make_shared<UnaryClient>(
            shared, ClientConfig{kChannelTarget, kDefaultMaxResponse, TokenKind::User, false}, auth::RepositoryId{1}, "",
            "", holder);
        client = std::make_shared<RepositoryClient>(unary);
    }
    void TearDown() override {
        client.reset();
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
    std::shared_ptr<RepositoryClient> client;
};

TEST_F(Repository, RepositoriesRoundTrip) {
    auto made = run(client->repository_create(kGame, "game", "", kBranch, "main", ""));
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
    EXPECT_EQ(made->id, kGame);
    EXPECT_EQ(made->name, "game");
    // id, name, (no description), default branch id and name, creator set but empty
    EXPECT_EQ(last().requests.at(0), std::string("\x0a\x10", 2) + raw(kGame) + "\x12\x04game" + "\x22\x10" + raw(kBranch) +
                                         "\x2a\x04main" + std::string("\x32\x00", 2));
    EXPECT_EQ(last().header("authorization"), "Bearer user-t");
    EXPECT_FALSE(last().header("varn-partition-bin").has_value());
    EXPECT_FALSE(last().header("wyv-repository-id-bin").has_value());
    ASSERT_TRUE(run(client->repository_create(kTools, "tools", "d", kBranch, "main", "bob")).has_value());

    auto by_name = run(client->repository_get(std::nullopt, std::string("tools")));
    ASSERT_TRUE(by_name.has_value());
    EXPECT_EQ(by_name->id, kTools);
    auto by_id = run(client->repository_get(kGame, std::string("tools")));
    ASSERT_TRUE(by_id.has_value());
    EXPECT_EQ(by_id->name, "game");
    EXPECT_EQ(last().requests.at(0), std::string("\x0a\x10", 2) + raw(kGame));

    auto listed = run(client->repository_list());
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->size(), 2u);

    auto set = run(client->repository_metadata_set(kGame, Hash{}, hash_of(4)));
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(*set, std::make_pair(true, hash_of(4)));
    EXPECT_EQ(last().requests.at(0),
              std::string("\x0a\x10", 2) + raw(kGame) + "\x12\x20" + raw(Hash{}.bytes) + "\x1a\x20" + raw(hash_of(4).bytes));
    auto stale = run(client->repository_metadata_set(kGame, hash_of(1), hash_of(5)));
    ASSERT_TRUE(stale.has_value());
    EXPECT_EQ(*stale, std::make_pair(false, hash_of(4)));
    EXPECT_EQ(*run(client->repository_metadata_get(kGame)), hash_of(4));

    ASSERT_TRUE(run(client->repository_delete(kTools)).has_value());
    auto gone = run(client->repository_get(kTools, std::nullopt));
    ASSERT_FALSE(gone.has_value());
    EXPECT_TRUE(gone.error().is<kind::NotFound>());
}

TEST_F(Repository, RefusedAndMissingAnswers) {
    size_t before = remote->call_count();
    auto nothing = run(client->repository_get(std::nullopt, std::nullopt));
    ASSERT_FALSE(nothing.has_value());
    EXPECT_NE(nothing.error().to_string().find("query: No query parameters specified"), std::string::npos);
    EXPECT_EQ(remote->call_count(), before);

    remote->script(varn_testing::Script::raw("/varn.repository.v1.RepositoryService/RepositoryGet", ""));
    auto absent = run(client->repository_get(kGame, std::nullopt));
    ASSERT_FALSE(absent.has_value());
    EXPECT_TRUE(absent.error().is<kind::NotFound>());

    remote->script(varn_testing::Script::raw("/varn.repository.v1.RepositoryService/RepositoryCreate", ""));
    auto unnamed = run(client->repository_create(kGame, "g", "", kBranch, "main", ""));
    ASSERT_FALSE(unnamed.has_value());
    EXPECT_NE(unnamed.error().to_string().find("RepositoryCreate response missing repository"), std::string::npos);
}

}  // namespace
