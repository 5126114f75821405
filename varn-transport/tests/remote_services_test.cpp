// The test remote's in-memory services, driven through the bridge and read
// with the protoc classes; and the remote as a separate process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "kavolin_wyv/auth.pb.h"
#include "varn/environment.pb.h"
#include "varn/notification.pb.h"
#include "varn/repository.pb.h"
#include "varn/revision.pb.h"
#include "varn/storage.pb.h"
#include "wyv/admin.pb.h"
#include "wyv/lock.pb.h"
#include "varn_testing/child_process.hpp"
#include "varn_testing/remote/services.hpp"
#include "varn_testing/remote/test_remote.hpp"
#include "varn_testing/runtime.hpp"
#include "varn_transport/grpc/call.hpp"

using namespace varn_transport;
using namespace varn_transport::grpc;
using varn_base::Bytes;
using varn_base::Task;
namespace storage_pb = varn::storage::v1;
namespace env_pb = varn::environment::v1;

namespace {

// What a test compares when its task did not end with a value.
const std::vector<std::string> kTaskFailed{"the task failed"};

constexpr const char* kEnvironmentGet = "/varn.environment.v1.EnvironmentService/EnvironmentGet";
constexpr const char* kStorage = "/varn.storage.v1.StorageService/";

Bytes bytes_of(const std::string& s) {
    return Bytes::copy_of({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}
std::string text_of(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

std::string hash_of(char c) { return std::string(32, c); }
std::string context_of(char c) { return std::string(16, c); }

varn::common::Address address(char h, char c) {
    varn::common::Address a;
    a.set_hash(hash_of(h));
    a.set_context(context_of(c));
    return a;
}

class Services : public ::testing::Test {
protected:
    void SetUp() override {
        remote = varn_testing::TestRemote::start();
        services = varn_testing::RemoteServices::install(*remote);
        channel = insecure_channel(remote->h2c_target());
    }
    void TearDown() override {
        channel = Channel();
        remote.reset();
        varn_testing::wait_until([] { return live_calls() == 0; });
    }

    template <class Response, class Request>
    std::expected<Response, GrpcStatus> call(const std::string& method, const Request& request,
                                             Metadata md = {{"varn-partition-bin", std::string(16, 'p')}}) {
        auto r = rt.run(unary(channel, kStorage + method, std::move(md), bytes_of(request.SerializeAsString())));
        if (!r) return std::unexpected(GrpcStatus(StatusCode::Internal, "the task failed"));
        if (!r->has_value()) return std::unexpected(r->error());
        Response out;
        EXPECT_TRUE(out.ParseFromString(text_of(**r)));
        return out;
    }

    varn_testing::TestRuntime rt;
    std::unique_ptr<varn_testing::TestRemote> remote;
    std::shared_ptr<varn_testing::RemoteServices> services;
    Channel channel;
};

TEST_F(Services, EnvironmentPointsAtTheListenerItWasAskedOn) {
    auto plain = rt.run(unary(channel, kEnvironmentGet, {}, Bytes()));
    ASSERT_TRUE(plain && plain->has_value());
    env_pb::EnvironmentGetResponse r;
    ASSERT_TRUE(r.ParseFromString(text_of(**plain)));
    std::string self = "grpc://127.0.0.1:" + std::to_string(remote->h2c_port());
    EXPECT_EQ(r.environment().endpoint().storage_url(), self);
    EXPECT_EQ(r.environment().endpoint().notification_url(), self);
    EXPECT_EQ(r.environment().config().max_query_batch(), 1000u);
    EXPECT_FALSE(r.environment().config().has_compression_mode());

    varn_testing::RemoteServices::Environment e;
    e.auth_url = "";
    e.max_query_batch = 7;
    e.compression_mode = 0;  // set to zero: still on the wire
    services->set_environment(e);
    Channel tls = tls_channel(remote->tls_target(), remote->ca_pem(), "localhost");
    auto secure = rt.run(unary(tls, kEnvironmentGet, {}, Bytes()));
    ASSERT_TRUE(secure && secure->has_value());
    ASSERT_TRUE(r.ParseFromString(text_of(**secure)));
    EXPECT_EQ(r.environment().endpoint().revision_url(), "grpcs://localhost:" + std::to_string(remote->tls_port()));
    EXPECT_EQ(r.environment().endpoint().auth_url(), "");
    EXPECT_EQ(r.environment().config().max_query_batch(), 7u);
    ASSERT_TRUE(r.environment().config().has_compression_mode());
    EXPECT_EQ(r.environment().config().compression_mode(), env_pb::COMPRESSION_MODE_ZSTD);
}

Task<std::vector<std::string>> put_then_get(Channel c, std::vector<storage_pb::PutRequest> puts,
                                            std::vector<varn::common::Address> gets) {
    std::vector<std::string> out;
    Metadata md{{"varn-partition-bin", std::string(16, 'p')}};
    auto put = open_stream(c, std::string(kStorage) + "Put", md);
    for (const auto& p : puts) {
        auto w = co_await put->write(bytes_of(p.SerializeAsString()));
        auto ack = co_await put->read();
        if (!w || !ack || !*ack) co_return out;
        storage_pb::PutResponse r;
        r.ParseFromString(text_of(**ack));
        out.push_back("put " + std::string(1, r.address().hash()[0]));
    }
    (void)co_await put->writes_done();
    (void)co_await put->finish();

    auto get = open_stream(c, std::string(kStorage) + "Get", md);
    for (const auto& a : gets) {
        (void)co_await get->write(bytes_of(a.SerializeAsString()));
        auto got = co_await get->read();
        if (!got) {
            out.push_back("status " + std::to_string(static_cast<int>(got.error().code)) + " details " +
                          std::to_string(got.error().details.size()) + " " +
                          (got.error().details == a.hash() + a.context() ? "names it" : "other"));
            co_return out;
        }
        storage_pb::GetResponse r;
        r.ParseFromString(text_of(**got));
        out.push_back("get " + r.payload() + " " + std::to_string(r.fragment().size_content()));
    }
    co_return out;
}

TEST_F(Services, FragmentsPutAndGetByAddressOverStreams) {
    storage_pb::PutRequest p;
    *p.mutable_address() = address('a', 'c');
    p.mutable_fragment()->set_size_content(300);
    p.set_payload("xyz");
    auto r = rt.run(put_then_get(channel, {p}, {address('a', 'c'), address('b', 'c')}));
    EXPECT_EQ(r.value_or(kTaskFailed), (std::vector<std::string>{"put a", "get xyz 300", "status 5 details 48 names it"}));
    // stored under the call's partition
    EXPECT_TRUE(services->fragment(std::string(16, 'p'), hash_of('a') + context_of('c')).has_value());
    EXPECT_FALSE(services->fragment(std::string(16, 'q'), hash_of('a') + context_of('c')).has_value());
}

TEST_F(Services, QueryVerifyAndMutableValues) {
    const std::string part(16, 'p');
    services->put_fragment(part, hash_of('a') + context_of('c'), {0, 3, 3, "abc"});

    storage_pb::QueryRequest q;
    *q.add_addresses() = address('a', 'c');
    *q.add_addresses() = address('b', 'c');
    auto qr = call<storage_pb::QueryResponse>("Query", q);
    ASSERT_TRUE(qr.has_value());
    EXPECT_EQ(std::vector<uint32_t>(qr->results().begin(), qr->results().end()), (std::vector<uint32_t>{1, 0}));

    services->corrupt(part, hash_of('a') + context_of('c'));
    storage_pb::VerifyRequest v;
    *v.mutable_address() = address('a', 'c');
    auto v1 = call<storage_pb::VerifyResponse>("Verify", v);
    EXPECT_TRUE(v1->corrupted());
    EXPECT_EQ(v1->healed(), 0u);
    v.set_heal(true);
    auto v2 = call<storage_pb::VerifyResponse>("Verify", v);
    EXPECT_TRUE(v2->corrupted());
    EXPECT_EQ(v2->healed(), 1u);
    auto v3 = call<storage_pb::VerifyResponse>("Verify", v);
    EXPECT_FALSE(v3->corrupted());
    EXPECT_EQ(services->fragment(part, hash_of('a') + context_of('c'))->payload, "abc");
    *v.mutable_address() = address('z', 'c');
    auto missing = call<storage_pb::VerifyResponse>("Verify", v);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, StatusCode::NotFound);

    const std::string key(32, 'k'), one(32, '1'), two(32, '2');
    storage_pb::MutableLoadRequest load;
    load.set_key(key);
    EXPECT_EQ(call<storage_pb::MutableLoadResponse>("MutableLoad", load).error().code, StatusCode::NotFound);
    storage_pb::MutableCompareAndSwapRequest cas;
    cas.set_key(key);
    cas.set_expected(std::string(32, '\0'));
    cas.set_value(one);
    EXPECT_EQ(call<storage_pb::MutableCompareAndSwapResponse>("MutableCompareAndSwap", cas)->current_value(), one);
    cas.set_value(two);  // expects zeros, holds one: refused
    EXPECT_EQ(call<storage_pb::MutableCompareAndSwapResponse>("MutableCompareAndSwap", cas)->current_value(), one);
    storage_pb::MutableStoreRequest store;
    store.set_key(key);
    store.set_value(two);
    EXPECT_TRUE(call<storage_pb::MutableStoreResponse>("MutableStore", store).has_value());
    EXPECT_EQ(call<storage_pb::MutableLoadResponse>("MutableLoad", load)->value(), two);
    EXPECT_EQ(services->mutable_value(part, key), two);
    EXPECT_EQ(services->mutable_value(std::string(16, 'q'), key), std::nullopt);
}

Task<std::vector<std::string>> listen(Channel c, std::string repository, size_t events) {
    std::vector<std::string> out;
    varn::notification::SubscribeRequest req;
    req.set_repository(repository);
    auto stream = co_await server_streaming(c, "/varn.notification.NotificationService/Subscribe", {},
                                            bytes_of(req.SerializeAsString()));
    if (!stream) co_return out;
    for (size_t i = 0; i <= events; ++i) {
        auto got = co_await stream->read();
        if (!got) {
            out.push_back(from_status(std::move(got.error())).to_string());
            break;
        }
        if (!*got) {
            out.push_back("end");
            break;
        }
        varn::notification::Event e;
        e.ParseFromString(text_of(**got));
        out.push_back(e.id() + (e.has_branchcreated() ? " created " + e.branchcreated().branch() : ""));
    }
    co_return out;
}

TEST_F(Services, NotificationsArePushedThenTheStreamEndsOrFails) {
    const std::string repo(16, 'r');
    for (int code : {0, 14}) {
        auto handle = rt.spawn(listen(channel, repo, 2));
        varn_testing::wait_until([&] { return services->subscriptions(repo) == 1; });
        EXPECT_EQ(services->subscriptions(std::string(16, 'x')), 0u);
        varn::notification::Event e;
        e.set_id("e1");
        e.mutable_branchcreated()->set_branch("main");
        services->notify(repo, e.SerializeAsString());
        e.set_id("e2");
        services->notify(repo, e.SerializeAsString());
        services->end_subscriptions(repo, {code, "gone"});
        auto got = std::move(handle).wait();
        EXPECT_EQ(got.value_or(kTaskFailed), (std::vector<std::string>{"e1 created main", "e2 created main",
                                                  code == 0 ? "end" : "Disconnected from server"}));
        EXPECT_EQ(services->subscriptions(repo), 0u);
    }
}

// "Bearer" + a token whose claims are {"sub":"<who>"} (unsigned: the remote
// does not check signatures).
std::string bearer(const std::string& who) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string json = "{\"sub\":\"" + who + "\"}", out;
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : json) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kAlphabet[(acc >> bits) & 63]);
        }
    }
    if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
    return "Bearer eyJhbGciOiJIUzI1NiJ9." + out + ".sig";
}

template <class Response, class Request>
std::expected<Response, GrpcStatus> call_at(varn_testing::TestRuntime& rt, const Channel& c, const std::string& path,
                                            const Request& request, Metadata md) {
    auto r = rt.run(unary(c, path, std::move(md), bytes_of(request.SerializeAsString())));
    if (!r) return std::unexpected(GrpcStatus(StatusCode::Internal, "the task failed"));
    if (!r->has_value()) return std::unexpected(r->error());
    Response out;
    EXPECT_TRUE(out.ParseFromString(text_of(**r)));
    return out;
}

TEST_F(Services, LocksBelongToTheBearersSubject) {
    wyv::lock::LockRequest req;
    auto* res = req.add_resources();
    res->set_branch(std::string(16, 'b'));
    res->set_hash(std::string(32, 'h'));
    res->set_description("a/b.txt");
    auto alice = call_at<wyv::lock::LockResponse>(rt, channel, "/wyv.lock.LockService/Lock", req,
                                                  {{"authorization", bearer("alice")}});
    ASSERT_TRUE(alice.has_value()) << alice.error().to_string();
    ASSERT_EQ(alice->locks_size(), 1);
    EXPECT_EQ(alice->locks(0).owner(), "alice");
    EXPECT_GT(alice->locks(0).locked_at().seconds(), 0);

    // bob asks for the same path: the server reports alice's lock
    auto bob = call_at<wyv::lock::LockResponse>(rt, channel, "/wyv.lock.LockService/Lock", req,
                                                {{"authorization", bearer("bob")}});
    EXPECT_EQ(bob->locks(0).owner(), "alice");
    wyv::lock::UnlockRequest un;
    *un.add_resources() = *res;
    auto bob_unlock = call_at<wyv::lock::UnlockResponse>(rt, channel, "/wyv.lock.LockService/Unlock", un,
                                                         {{"authorization", bearer("bob")}});
    EXPECT_EQ(bob_unlock->resources_size(), 0);

    wyv::lock::QueryRequest q;
    q.set_owner("alice");
    auto found = call_at<wyv::lock::QueryResponse>(rt, channel, "/wyv.lock.LockService/Query", q, {});
    EXPECT_EQ(found->result_size(), 1);
    q.set_owner("bob");
    EXPECT_EQ(call_at<wyv::lock::QueryResponse>(rt, channel, "/wyv.lock.LockService/Query", q, {})->result_size(), 0);

    auto alice_unlock = call_at<wyv::lock::UnlockResponse>(rt, channel, "/wyv.lock.LockService/Unlock", un,
                                                           {{"authorization", bearer("alice")}});
    EXPECT_EQ(alice_unlock->resources_size(), 1);
    EXPECT_TRUE(services->locks().empty());

    auto anonymous = call_at<wyv::lock::LockResponse>(rt, channel, "/wyv.lock.LockService/Lock", req, {});
    ASSERT_FALSE(anonymous.has_value());
    EXPECT_EQ(from_status(std::move(anonymous.error())).to_string(), "Not authenticated");

    wyv::lock::AdminLockRequest admin;
    *admin.add_resources() = *res;
    admin.set_owner("carol");
    auto carol = call_at<wyv::lock::AdminLockResponse>(rt, channel, "/wyv.lock.LockService/AdminLock", admin, {});
    EXPECT_EQ(carol->locks(0).owner(), "carol");
    wyv::lock::StatusRequest status;
    *status.add_resources() = *res;
    EXPECT_EQ(call_at<wyv::lock::StatusResponse>(rt, channel, "/wyv.lock.LockService/Status", status, {})->locks(0).owner(),
              "carol");
}

TEST_F(Services, ObliterateRemovesTheFragmentEverywhere) {
    const std::string key = hash_of('o') + context_of('c');
    services->put_fragment(std::string(16, 'p'), key, {0, 1, 1, "x"});
    services->put_fragment(std::string(16, 'q'), key, {0, 1, 1, "x"});
    wyv::rpc::ObliterateRequest r;
    *r.mutable_address() = address('o', 'c');
    ASSERT_TRUE((call_at<wyv::rpc::ObliterateResponse>(rt, channel, "/wyv.rpc.AdminService/Obliterate", r, {})));
    EXPECT_FALSE(services->fragment(std::string(16, 'p'), key));
    EXPECT_FALSE(services->fragment(std::string(16, 'q'), key));
    EXPECT_EQ(services->obliterated(), std::vector<std::string>{key});
}

Task<std::vector<std::string>> list_names(Channel c, std::string path) {
    std::vector<std::string> out;
    auto s = co_await server_streaming(c, path, {}, Bytes());
    if (!s) co_return out;
    for (;;) {
        auto got = co_await s->read();
        if (!got || !*got) break;
        if (path.ends_with("RepositoryList")) {
            varn::repository::v1::RepositoryListResponse m;
            m.ParseFromString(text_of(**got));
            out.push_back(m.repository().name());
        } else {
            varn::revision::v1::BranchListResponse m;
            m.ParseFromString(text_of(**got));
            out.push_back(m.branch().name());
        }
    }
    co_return out;
}

TEST_F(Services, BranchesRevisionsAndMetadata) {
    namespace rev = varn::revision::v1;
    const std::string r = "/varn.revision.v1.RevisionService/";
    const std::string id(16, 'B');
    rev::BranchCreateRequest create;
    create.set_id(id);
    create.set_name("main");
    create.set_creator("alice");
    auto made = call_at<rev::BranchCreateResponse>(rt, channel, r + "BranchCreate", create, {});
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->branch().creator(), "alice");
    EXPECT_EQ(call_at<rev::BranchCreateResponse>(rt, channel, r + "BranchCreate", create, {}).error().code,
              StatusCode::AlreadyExists);

    rev::BranchPushRequest push;
    push.set_branch_id(id);
    for (char sig : {'1', '2', '3'}) {
        push.set_revision_signature(std::string(32, sig));
        auto pushed = call_at<rev::BranchPushResponse>(rt, channel, r + "BranchPush", push, {});
        EXPECT_EQ(pushed->revision_number(), static_cast<uint64_t>(sig - '0'));
    }
    rev::BranchGetRequest get;
    get.set_name("main");
    auto got = call_at<rev::BranchGetResponse>(rt, channel, r + "BranchGet", get, {});
    EXPECT_EQ(got->branch().latest(), std::string(32, '3'));

    rev::RevisionListRequest list;
    list.mutable_branch_revision()->set_branch_id(id);
    list.mutable_branch_revision()->set_number(2);
    auto revs = call_at<rev::RevisionListResponse>(rt, channel, r + "RevisionList", list, {});
    ASSERT_EQ(revs->items_size(), 2);
    EXPECT_EQ(revs->items(0).signature(), std::string(32, '2'));
    EXPECT_EQ(revs->items(1).number(), 1u);
    EXPECT_EQ(revs->signature_forward(), std::string(32, '3'));
    EXPECT_FALSE(revs->has_signature_backward());
    list.set_revision_signature(std::string(32, '9'));
    EXPECT_EQ(call_at<rev::RevisionListResponse>(rt, channel, r + "RevisionList", list, {}).error().code,
              StatusCode::NotFound);

    rev::BranchMetadataSetRequest set;
    set.set_branch_id(id);
    set.set_first_hash(std::string(32, '\0'));
    set.set_second_hash(std::string(32, 'm'));
    EXPECT_EQ(call_at<rev::BranchMetadataSetResponse>(rt, channel, r + "BranchMetadataSet", set, {})->metadata(),
              std::string(32, 'm'));
    set.set_second_hash(std::string(32, 'n'));  // expects zeros, holds m: unchanged
    EXPECT_EQ(call_at<rev::BranchMetadataSetResponse>(rt, channel, r + "BranchMetadataSet", set, {})->metadata(),
              std::string(32, 'm'));

    EXPECT_EQ(rt.run(list_names(channel, r + "BranchList")).value_or(kTaskFailed), std::vector<std::string>{"main"});
    rev::BranchDeleteRequest del;
    del.set_branch_id(id);
    EXPECT_TRUE(call_at<rev::BranchDeleteResponse>(rt, channel, r + "BranchDelete", del, {})->branch().deleted());
    EXPECT_EQ(call_at<rev::BranchGetResponse>(rt, channel, r + "BranchGet", get, {}).error().code, StatusCode::NotFound);
    EXPECT_TRUE(rt.run(list_names(channel, r + "BranchList")).value_or(kTaskFailed).empty());
}

TEST_F(Services, RepositoriesAndTheirMetadata) {
    namespace repo = varn::repository::v1;
    const std::string p = "/varn.repository.v1.RepositoryService/";
    repo::RepositoryCreateRequest create;
    create.set_id(std::string(16, 'R'));
    create.set_name("game");
    auto made = call_at<repo::RepositoryCreateResponse>(rt, channel, p + "RepositoryCreate", create,
                                                        {{"authorization", bearer("dana")}});
    EXPECT_EQ(made->repository().creator(), "dana");
    repo::RepositoryGetRequest get;
    get.set_name("game");
    EXPECT_EQ(call_at<repo::RepositoryGetResponse>(rt, channel, p + "RepositoryGet", get, {})->repository().id(),
              std::string(16, 'R'));
    EXPECT_EQ(rt.run(list_names(channel, p + "RepositoryList")).value_or(kTaskFailed), std::vector<std::string>{"game"});
    repo::RepositoryMetadataSetRequest set;
    set.set_repository_id(std::string(16, 'R'));
    set.set_first_hash(std::string(32, '\0'));
    set.set_second_hash(std::string(32, 'v'));
    EXPECT_EQ(call_at<repo::RepositoryMetadataSetResponse>(rt, channel, p + "RepositoryMetadataSet", set, {})->metadata(),
              std::string(32, 'v'));
    repo::RepositoryDeleteRequest del;
    del.set_repository_id(std::string(16, 'R'));
    EXPECT_TRUE((call_at<repo::RepositoryDeleteResponse>(rt, channel, p + "RepositoryDelete", del, {})));
    EXPECT_EQ(call_at<repo::RepositoryGetResponse>(rt, channel, p + "RepositoryGet", get, {}).error().code,
              StatusCode::NotFound);
}

TEST_F(Services, AuthSignInRefreshAndExchangesOverTls) {
    namespace pb = kavolin_wyv;
    const std::string a = "/kavolin_wyv.WyvAuthApi/";
    Channel tls = tls_channel(remote->tls_target(), remote->ca_pem(), "localhost");
    services->add_user("u1", "ann", "Ann A.");
    int64_t now = 1'700'000'000;
    services->set_wall_clock([&now] { return now; });

    pb::StartAuthSessionRequest start;
    start.set_session_secret("s3");
    EXPECT_EQ(call_at<pb::StartAuthSessionResponse>(rt, channel, a + "StartAuthSession", start, {}).error().code,
              StatusCode::Unavailable);  // TLS only
    auto started = call_at<pb::StartAuthSessionResponse>(rt, tls, a + "StartAuthSession", start, {});
    ASSERT_TRUE(started.has_value()) << started.error().to_string();
    EXPECT_EQ(services->sign_in_codes(), std::vector<std::string>{started->session_code()});

    pb::GetAuthSessionRequest poll;
    poll.set_session_code(started->session_code());
    poll.set_session_secret("other");
    EXPECT_EQ(call_at<pb::GetAuthSessionResponse>(rt, tls, a + "GetAuthSession", poll, {}).error().code,
              StatusCode::PermissionDenied);
    poll.set_session_secret("s3");
    EXPECT_FALSE(call_at<pb::GetAuthSessionResponse>(rt, tls, a + "GetAuthSession", poll, {})->has_user_token());
    ASSERT_TRUE(services->approve_sign_in(started->session_code(), "u1"));
    auto signed_in = call_at<pb::GetAuthSessionResponse>(rt, tls, a + "GetAuthSession", poll, {});
    ASSERT_TRUE(signed_in->has_user_token());
    const auto& token = signed_in->user_token();
    EXPECT_EQ(token.user_id(), "u1");
    EXPECT_EQ(token.user_name(), "ann");
    EXPECT_EQ(token.expires_at(), now + 3600);
    ASSERT_TRUE(token.has_refresh_token());
    EXPECT_EQ(call_at<pb::GetAuthSessionResponse>(rt, tls, a + "GetAuthSession", poll, {}).error().code,
              StatusCode::NotFound);  // completed once

    // refresh rotates: the used refresh token is spent
    pb::RefreshAuthSessionRequest refresh;
    auto renewed = call_at<pb::RefreshAuthSessionResponse>(rt, tls, a + "RefreshAuthSession", refresh,
                                                           {{"authorization", "Bearer " + token.refresh_token()}});
    ASSERT_TRUE(renewed.has_value());
    EXPECT_NE(renewed->user_token().refresh_token(), token.refresh_token());
    EXPECT_EQ(call_at<pb::RefreshAuthSessionResponse>(rt, tls, a + "RefreshAuthSession", refresh,
                                                      {{"authorization", "Bearer " + token.refresh_token()}})
                  .error()
                  .code,
              StatusCode::Unauthenticated);

    const std::string resource = "wyv-" + std::string(32, 'a');
    pb::ExchangeUserTokenForMultiresourceTokenRequest exchange;
    exchange.add_resources(resource);
    Metadata as_user{{"authorization", "Bearer " + token.user_token()}};
    auto repo_token = call_at<pb::ExchangeUserTokenForMultiresourceTokenResponse>(
        rt, tls, a + "ExchangeUserTokenForMultiresourceToken", exchange, as_user);
    ASSERT_TRUE(repo_token.has_value());
    EXPECT_EQ(repo_token->token().user_id(), "u1");

    pb::GetUserIdRequest who;
    who.set_resource(resource);
    who.set_user_name("ann");
    Metadata as_repo{{"authorization", "Bearer " + repo_token->token().user_token()}};
    EXPECT_EQ(call_at<pb::GetUserIdResponse>(rt, tls, a + "GetUserId", who, as_repo)->user_info().display_name(),
              "Ann A.");
    pb::GetUserInfoRequest info;
    info.set_resource(resource);
    info.add_user_ids("u1");
    info.add_user_ids("nobody");
    EXPECT_EQ(call_at<pb::GetUserInfoResponse>(rt, tls, a + "GetUserInfo", info, as_repo)->user_info_size(), 1);

    // a forged or expired token is refused
    std::string forged = token.user_token();
    forged.back() = forged.back() == 'A' ? 'B' : 'A';
    EXPECT_EQ(call_at<pb::GetUserIdResponse>(rt, tls, a + "GetUserId", who, {{"authorization", "Bearer " + forged}})
                  .error()
                  .code,
              StatusCode::Unauthenticated);
    now += 3601;
    EXPECT_EQ(call_at<pb::ExchangeUserTokenForMultiresourceTokenResponse>(
                  rt, tls, a + "ExchangeUserTokenForMultiresourceToken", exchange, as_user)
                  .error()
                  .code,
              StatusCode::Unauthenticated);

    pb::ExchangeExternalTokenForUserTokenRequest external;
    external.set_token("outside");
    external.set_token_type("oidc");
    EXPECT_EQ(call_at<pb::ExchangeExternalTokenForUserTokenResponse>(rt, tls, a + "ExchangeExternalTokenForUserToken",
                                                                     external, {})
                  .error()
                  .code,
              StatusCode::Unauthenticated);
    services->accept_external_token("outside", "u1");
    EXPECT_EQ(call_at<pb::ExchangeExternalTokenForUserTokenResponse>(rt, tls, a + "ExchangeExternalTokenForUserToken",
                                                                     external, {})
                  ->user_token()
                  .user_id(),
              "u1");
}

TEST(RemoteProcess, ServesUntilItsInputCloses) {
    auto child = varn_testing::spawn_child(VARN_TEST_REMOTE_PATH, {});
    std::string line;
    char c;
    while (read(child.stdout_fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    ASSERT_EQ(line.rfind("ready ", 0), 0u) << line;
    auto ready = nlohmann::json::parse(line.substr(6));
    auto port = ready["h2c"].get<int>();
    EXPECT_TRUE(std::filesystem::exists(ready["ca_file"].get<std::string>()));

    varn_testing::TestRuntime rt;
    Channel ch = insecure_channel("127.0.0.1:" + std::to_string(port));
    auto r = rt.run(unary(ch, kEnvironmentGet, {}, Bytes()));
    ASSERT_TRUE(r && r->has_value());
    env_pb::EnvironmentGetResponse env;
    ASSERT_TRUE(env.ParseFromString(text_of(**r)));
    EXPECT_EQ(env.environment().endpoint().storage_url(), "grpc://127.0.0.1:" + std::to_string(port));

    close(child.stdin_fd);
    child.stdin_fd = -1;
    EXPECT_TRUE(varn_testing::exited_ok(varn_testing::wait_child(child)));
}

}  // namespace
