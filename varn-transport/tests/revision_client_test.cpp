// The revision client against the loopback remote's revision service: a
// branch's whole life, the bytes and metadata of its requests, its log lines.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "varn_base/log.hpp"
#include "log_capture.hpp"
#include "varn_testing/remote/services.hpp"
#include "varn_testing/remote/test_remote.hpp"
#include "varn_testing/runtime.hpp"
#include "varn_transport/grpc/client.hpp"
#include "varn_transport/grpc/revision_client.hpp"

using namespace varn_transport;
using namespace varn_transport::grpc;
using varn_base::Hash;
using varn_base::Task;
namespace kind = varn_error_set::kind;

namespace {

const auth::RepositoryId kRepo = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const BranchId kMain = {0xAA, 1};
const BranchId kSide = {0xBB, 2};

Hash hash_of(uint8_t b) {
    Hash h;
    h.bytes.fill(b);
    return h;
}
std::string raw(const BranchId& id) { return std::string(reinterpret_cast<const char*>(id.data()), id.size()); }
std::string raw(const Hash& h) { return std::string(reinterpret_cast<const char*>(h.bytes.data()), h.bytes.size()); }

using Logs = varn_transport_test::LogCapture;

class Revision : public ::testing::Test {
protected:
    void SetUp() override {
        remote = varn_testing::TestRemote::start();
        services = varn_testing::RemoteServices::install(*remote);
        auto url = fmt::format("grpc://127.0.0.1:{}", remote->h2c_port());
        shared = **rt.run(connect_channel(url, {}, false, {}));
        auto holder = std::make_shared<TokenHolder>("127.0.0.1", auth::IdentityAuthorization{"user-t", "repo-t", "alice"});
        auto unary = std::make_shared<UnaryClient>(
            shared, ClientConfig{kRevisionTarget, kDefaultMaxResponse, TokenKind::Repository, true}, kRepo, "", "",
            holder);
        client = std::make_shared<RevisionClient>(unary);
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
    std::shared_ptr<RevisionClient> client;
};

TEST_F(Revision, ABranchsLifeRoundTrips) {
    Logs logs;
    std::vector<BranchPoint> stack{{kSide, hash_of(1)}, {kMain, hash_of(2)}};
    auto created = run(client->branch_create(kMain, "main", "feature", "", stack));
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    EXPECT_EQ(*created, hash_of(2));  // the remote starts a branch at its stack's last point
    // Wire: id, name, creator (set, empty), category, the stack in order.
    std::string want = std::string("\x0a\x10", 2) + raw(kMain) + "\x12\x04main" + std::string("\x1a\x00", 2) +
                       "\x22\x07" "feature";
    for (const auto& p : stack) want += std::string("\x2a\x34\x0a\x10", 4) + raw(p.branch) + "\x12\x20" + raw(p.revision);
    EXPECT_EQ(last().requests.at(0), want);
    EXPECT_EQ(last().header("authorization"), "Bearer repo-t");
    EXPECT_EQ(last().header("varn-partition-bin"), raw(kRepo));
    EXPECT_EQ(logs.count(fmt::format("2 varn_transport::grpc::revision_client Creating remote branch main ({}) with stack "
                                     "[BranchPoint {{ branch: {}, revision: {} }}, BranchPoint {{ branch: {}, revision: {} }}]",
                                     varn_base::encode_hex(kMain), varn_base::encode_hex(kSide), hash_of(1).fmt_hex(),
                                     varn_base::encode_hex(kMain), hash_of(2).fmt_hex())),
              1u);

    for (uint8_t r = 3; r <= 5; ++r) {
        auto pushed = run(client->branch_push(kMain, hash_of(r), false, false));
        ASSERT_TRUE(pushed.has_value());
        EXPECT_EQ(pushed->revision_signature, hash_of(r));
        EXPECT_EQ(pushed->revision_number, r - 2u);
        EXPECT_FALSE(pushed->message.has_value());
    }
    // Both flags false: only the two byte fields.
    EXPECT_EQ(last().requests.at(0), std::string("\x0a\x10", 2) + raw(kMain) + "\x12\x20" + raw(hash_of(5)));

    auto by_id = run(client->branch_get(kMain, std::string("ignored")));
    ASSERT_TRUE(by_id.has_value());
    EXPECT_EQ(*by_id, (RemoteBranch{kMain, hash_of(5), Hash{}, false}));
    EXPECT_EQ(last().requests.at(0), std::string("\x0a\x10", 2) + raw(kMain));  // the id only
    auto by_name = run(client->branch_get(std::nullopt, std::string("main")));
    ASSERT_TRUE(by_name.has_value());
    EXPECT_EQ(by_name->id, kMain);
    EXPECT_EQ(logs.count(fmt::format("2 varn_transport::grpc::revision_client Query branch: id[None] / name[Some(\"main\")] "
                                     "in repository {}",
                                     varn_base::encode_hex(kRepo))),
              2u);  // the request line, and the completion line that starts alike

    // The server's order is kept (this remote lists newest first).
    auto listed = run(client->revision_list(RevisionListQuery{RevisionListQuery::Branch{kMain, 3}}));
    ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
    ASSERT_EQ(listed->items.size(), 3u);
    EXPECT_EQ(listed->items[0].number, 3u);
    EXPECT_EQ(listed->items[2].number, 1u);
    EXPECT_EQ(listed->items[0].signature, hash_of(5));
    EXPECT_EQ(listed->signature_forward, Hash{});
    EXPECT_EQ(last().requests.at(0), std::string("\x0a\x14\x0a\x10", 4) + raw(kMain) + "\x10\x03");
    auto by_sig = run(client->revision_list(RevisionListQuery{hash_of(4)}));
    ASSERT_TRUE(by_sig.has_value());
    EXPECT_EQ(by_sig->items.at(0).number, 2u);
    EXPECT_EQ(by_sig->signature_forward, hash_of(5));
    EXPECT_EQ(last().requests.at(0), std::string("\x12\x20", 2) + raw(hash_of(4)));

    auto meta = run(client->branch_metadata_get(kMain));
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(*meta, Hash{});
    auto set = run(client->branch_metadata_set(kMain, Hash{}, hash_of(9)));
    ASSERT_TRUE(set.has_value());
    EXPECT_TRUE(set->first);
    EXPECT_EQ(set->second, hash_of(9));
    auto stale = run(client->branch_metadata_set(kMain, hash_of(7), hash_of(8)));
    ASSERT_TRUE(stale.has_value());
    EXPECT_FALSE(stale->first);  // not applied: the answer names what the server holds
    EXPECT_EQ(stale->second, hash_of(9));

    ASSERT_TRUE(run(client->branch_create(kSide, "side", "", "bob", {})).has_value());
    auto branches = run(client->branch_list());
    ASSERT_TRUE(branches.has_value());
    ASSERT_EQ(branches->size(), 2u);
    EXPECT_TRUE(last().requests.at(0).empty());
    ASSERT_TRUE(run(client->branch_delete(kSide)).has_value());
    EXPECT_EQ(run(client->branch_list())->size(), 1u);
    auto gone = run(client->branch_get(BranchId{0xCC}, std::nullopt));
    ASSERT_FALSE(gone.has_value());
    EXPECT_TRUE(gone.error().is<kind::NotFound>());
}

TEST_F(Revision, AnswersWithoutABranchFail) {
    struct Case {
        const char* method;
        const char* text;
    } cases[] = {{"BranchGet", "BranchGet response missing branch"},
                 {"BranchCreate", "BranchCreate response missing branch"}};
    for (const auto& c : cases) {
        remote->script(varn_testing::Script::raw(fmt::format("/varn.revision.v1.RevisionService/{}", c.method), ""));
        std::optional<TransportError> failed;
        if (std::string(c.method) == "BranchGet") {
            auto r = run(client->branch_get(kMain, std::nullopt));
            if (!r) failed.emplace(std::move(r.error()));
        } else {
            auto r = run(client->branch_create(kMain, "m", "", "", {}));
            if (!r) failed.emplace(std::move(r.error()));
        }
        ASSERT_TRUE(failed.has_value()) << c.method;
        EXPECT_TRUE(failed->is<kind::Internal>());
        EXPECT_NE(failed->to_string().find(c.text), std::string::npos) << failed->to_string();
    }
}

TEST_F(Revision, AListThatFailsPartWayIsReadAgainWhole) {
    ASSERT_TRUE(run(client->branch_create(kMain, "main", "", "", {})).has_value());
    remote->script(varn_testing::Script::fail("/varn.revision.v1.RevisionService/BranchList", {8, "busy"}));
    auto h = rt.spawn(client->branch_list());
    rt.clock->wait_for_timers(1);
    rt.clock->advance(std::chrono::milliseconds(60));
    auto listed = *std::move(h).wait();
    ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
    EXPECT_EQ(listed->size(), 1u);
}

TEST(BranchPointText, DebugForms) {
    EXPECT_EQ(debug_string(std::vector<BranchPoint>{}), "[]");
    EXPECT_EQ(debug_string(BranchPoint{BranchId{1}, hash_of(0xab)}),
              "BranchPoint { branch: 01000000000000000000000000000000, revision: " + hash_of(0xab).fmt_hex() + " }");
}

}  // namespace
