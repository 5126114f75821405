// Worked byte examples of every service's records, and the presence, merge
// and conversion behaviour the clients rely on.
#include <gtest/gtest.h>

#include "proto_test_util.hpp"
#include "varn_proto/grpc/auth.hpp"
#include "varn_proto/grpc/environment.hpp"
#include "varn_proto/grpc/lock.hpp"
#include "varn_proto/grpc/notification.hpp"
#include "varn_proto/grpc/repository.hpp"
#include "varn_proto/grpc/revision.hpp"
#include "varn_proto/grpc/storage.hpp"

namespace {

using namespace varn_proto::testing;
using varn_base::Bytes;

template <class M>
M decoded(const Raw& bytes) {
    auto r = varn_proto::decode<M>(buf(bytes));
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r.value_or(M{});
}

template <class M>
std::string decode_error(const Raw& bytes) {
    auto r = varn_proto::decode<M>(buf(bytes));
    EXPECT_FALSE(r.has_value());
    return r.has_value() ? std::string("decoded") : r.error().to_string();
}

Bytes B(const Raw& r) { return buf(r); }

varn_base::Address engine_address() {
    varn_base::Address a;
    for (size_t i = 0; i < 32; ++i) a.hash.bytes[i] = static_cast<uint8_t>(0xA0 + i);
    for (size_t i = 0; i < 16; ++i) a.context.bytes[i] = static_cast<uint8_t>(0x10 + i);
    return a;
}

Raw address_bytes() { return cat(raw({0x0A, 0x20}), seq(32, 0xA0), raw({0x12, 0x10}), seq(16, 0x10)); }

// ---- common records ----

TEST(ProtoCommon, AddressEncodesAsTwoFieldsOf52Bytes) {
    auto bytes = varn_proto::encode(varn_proto::to_wire(engine_address()));
    EXPECT_EQ(bytes, address_bytes());
    EXPECT_EQ(bytes.size(), 52u);
    EXPECT_EQ(varn_proto::from_wire(decoded<varn_proto::Address>(bytes)), engine_address());
}

TEST(ProtoCommon, FixedWidthFieldsAreLenient) {
    struct Case {
        size_t hash_len;
        size_t context_len;
        bool hash_zero;
        bool context_zero;
    };
    const Case cases[] = {{32, 16, false, false}, {31, 16, true, false}, {40, 17, false, false},
                          {0, 0, true, true},     {32, 15, false, true}};
    for (const Case& c : cases) {
        varn_proto::Address wire{B(seq(c.hash_len, 1)), B(seq(c.context_len, 100))};
        auto a = varn_proto::from_wire(wire);
        EXPECT_EQ(a.hash.is_zero(), c.hash_zero) << c.hash_len;
        EXPECT_EQ(a.context.is_zero(), c.context_zero) << c.context_len;
        if (!c.hash_zero) {
            EXPECT_EQ(a.hash.bytes[31], 32);  // first 32 bytes, extra ignored
        }
        if (!c.context_zero) {
            EXPECT_EQ(a.context.bytes[0], 100);
        }
    }
    EXPECT_EQ((varn_proto::fixed_width<16>(B(seq(20, 1))))[15], 16);
    EXPECT_EQ((varn_proto::fixed_width<16>(B(seq(15, 1)))), (std::array<uint8_t, 16>{}));
}

TEST(ProtoCommon, AddressReader) {
    using varn_proto::Address;
    EXPECT_EQ(decoded<Address>(raw({})), Address{});
    EXPECT_EQ(decoded<Address>(raw({0x12, 0x01, 'c', 0x0A, 0x01, 'h'})), (Address{B(raw("h")), B(raw("c"))}));
    EXPECT_EQ(decoded<Address>(raw({0x0A, 0x01, 'x', 0x0A, 0x01, 'h'})).hash, B(raw("h")));  // last value holds
    EXPECT_EQ(decoded<Address>(raw({0x18, 0x01, 0x19, 1, 2, 3, 4, 5, 6, 7, 8, 0x1A, 0x00, 0x1D, 1, 2, 3, 4, 0x1B, 0x1C,
                                    0x0A, 0x01, 'h'})),
              (Address{B(raw("h")), {}}));
    EXPECT_EQ(decode_error<Address>(raw({0x08, 0x01})),
              "failed to decode Protobuf message: Address.hash: invalid wire type: Varint (expected LengthDelimited)");
    EXPECT_EQ(decode_error<Address>(raw({0x12, 0x03, 'c'})), "failed to decode Protobuf message: Address.context: buffer underflow");
}

TEST(ProtoCommon, TimestampToMillis) {
    EXPECT_EQ(varn_proto::unix_millis(varn_proto::Timestamp{1, 999'999'999}), 1999);
    EXPECT_EQ(varn_proto::unix_millis(varn_proto::Timestamp{1'700'000'000, 999'999'999}), 1'700'000'000'999);
    EXPECT_EQ(varn_proto::unix_millis(std::nullopt), 0);
}

TEST(ProtoCommon, BytesFieldsShareTheReceivedBuffer) {
    Raw body = cat(raw({0x1A, 0x04}), raw("abcd"));
    Bytes input = buf(body);
    auto r = varn_proto::decode<varn_proto::storage::GetResponse>(input);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->payload.data(), input.data() + 2);
    EXPECT_EQ(r->payload.size(), 4u);
    EXPECT_EQ(input.use_count(), 2);
}

// ---- notification ----

TEST(ProtoNotification, SubscribeRequestAndBranchCreatedEvent) {
    namespace n = varn_proto::notification;
    EXPECT_EQ(varn_proto::encode(n::SubscribeRequest{B(seq(16, 1))}), cat(raw({0x0A, 0x10}), seq(16, 1)));
    EXPECT_EQ(varn_proto::encode(n::SubscribeRequest{}), Raw{});

    n::Event event;
    event.event = n::BranchCreated{B(seq(16, 1))};
    Raw expected = cat(raw({0x4A, 0x12, 0x0A, 0x10}), seq(16, 1));
    EXPECT_EQ(varn_proto::encode(event), expected);
    EXPECT_EQ(decoded<n::Event>(expected), event);
}

TEST(ProtoNotification, LastOneofMemberDecidesAndSameMemberMerges) {
    namespace n = varn_proto::notification;
    Raw other = raw({0x22, 0x03, 0x0A, 0x01, 'x'});
    Raw created = cat(raw({0x4A, 0x12, 0x0A, 0x10}), seq(16, 1));
    auto e = decoded<n::Event>(cat(other, created));
    ASSERT_TRUE(std::holds_alternative<n::BranchCreated>(e.event));

    // Two BranchPushed members: the second carries only the user.
    Raw pushed1 = cat(raw({0x2A, 0x14, 0x10, 0x07, 0x1A, 0x10}), seq(16, 1));
    Raw pushed2 = raw({0x2A, 0x04, 0x22, 0x02, 'u', '2'});
    auto p = decoded<n::Event>(cat(pushed1, pushed2));
    ASSERT_TRUE(std::holds_alternative<n::BranchPushed>(p.event));
    const auto& bp = std::get<n::BranchPushed>(p.event);
    EXPECT_EQ(bp.revision_number, 7u);
    EXPECT_EQ(bp.branch, B(seq(16, 1)));
    EXPECT_EQ(bp.user_id, "u2");

    // An empty member body decodes to defaults.
    auto empty = decoded<n::Event>(raw({0x2A, 0x00}));
    EXPECT_EQ(std::get<n::BranchPushed>(empty.event), n::BranchPushed{});
}

TEST(ProtoNotification, FieldsWithoutKindAndUnknownFields) {
    namespace n = varn_proto::notification;
    Raw head = cat(raw({0x0A, 0x02, 'i', 'd', 0x12, 0x02, 0x08, 0x05, 0x1A, 0x01, 0x09}));
    auto e = decoded<n::Event>(cat(head, raw({0x5A, 0x01, 0x00})));  // field 11: unknown
    EXPECT_EQ(e.id, "id");
    ASSERT_TRUE(e.time.has_value());
    EXPECT_EQ(e.time->seconds, 5);
    EXPECT_EQ(e.event.index(), 0u);
    EXPECT_EQ(e, decoded<n::Event>(head));
}

TEST(ProtoNotification, ResourcesKeepTheirOrder) {
    namespace n = varn_proto::notification;
    n::ResourceLocked locked{"u", {{B(seq(16)), B(seq(32)), "a"}, {{}, {}, "b"}, {{}, {}, "c"}}};
    n::Event event{"", std::nullopt, {}, locked};
    auto back = decoded<n::Event>(varn_proto::encode(event));
    const auto& got = std::get<n::ResourceLocked>(back.event);
    ASSERT_EQ(got.resources.size(), 3u);
    EXPECT_EQ(got.resources[0].description, "a");
    EXPECT_EQ(got.resources[2].description, "c");
    EXPECT_TRUE(std::get<n::ResourceLocked>(decoded<n::Event>(raw({0x32, 0x00})).event).resources.empty());
}

TEST(ProtoNotification, DecodeErrorNamesTheMemberPath) {
    namespace n = varn_proto::notification;
    // BranchPushed.branch sent as a varint.
    EXPECT_EQ(decode_error<n::Event>(raw({0x2A, 0x02, 0x18, 0x01})),
              "failed to decode Protobuf message: BranchPushed.branch: Event.event: "
              "invalid wire type: Varint (expected LengthDelimited)");
    EXPECT_EQ(decode_error<n::Event>(raw({0x0A, 0x01, 0xFF})),
              "failed to decode Protobuf message: Event.id: invalid string value: data is not UTF-8 encoded");
    EXPECT_EQ(decode_error<n::Event>(raw({0x22, 0x06, 0x12, 0x04, 0x0A, 0x02, 0xC3, 0x28})),
              "failed to decode Protobuf message: Any.type_url: ExtensionEvent.payload: Event.event: "
              "invalid string value: data is not UTF-8 encoded");
}

TEST(ProtoNotification, DebugText) {
    namespace n = varn_proto::notification;
    n::Event event;
    event.event = n::BranchCreated{B(raw({0x01}))};
    EXPECT_EQ(varn_proto::debug_text(event),
              R"(Event { id: "", time: None, repository: b"", event: Some(BranchCreated(BranchCreated { branch: b"\x01" })) })");

    n::Event other{"e\"1", varn_proto::Timestamp{3, 4}, B(raw({'a', '\t', '\\', '"', 0, 0x7F, 0xFF})),
                   n::ExtensionEvent{"t", varn_proto::Any{"u", {{1, 255}}}}};
    EXPECT_EQ(varn_proto::debug_text(other),
              R"(Event { id: "e\"1", time: Some(Timestamp { seconds: 3, nanos: 4 }), repository: b"a\t\\\"\0\x7f\xff", )"
              R"(event: Some(Other(ExtensionEvent { type: "t", payload: Some(Any { type_url: "u", value: [1, 255] }) })) })");

    n::ResourceLocked locked{"u", {{{}, {}, "a"}, {{}, {}, "b"}}};
    EXPECT_EQ(varn_proto::debug_text(locked),
              R"(ResourceLocked { user_id: "u", resources: [Resource { branch: b"", hash: b"", description: "a" }, )"
              R"(Resource { branch: b"", hash: b"", description: "b" }] })");
}

// ---- storage ----

TEST(ProtoStorage, PutRequestExample) {
    namespace s = varn_proto::storage;
    s::PutRequest put{varn_proto::to_wire(engine_address()), varn_proto::Fragment{8, 100, 300}, B(raw({1, 2, 3}))};
    Raw expected = cat(raw({0x0A, 0x34}), address_bytes(), raw({0x12, 0x07, 0x08, 0x08, 0x10, 0x64, 0x18, 0xAC, 0x02}),
                       raw({0x1A, 0x03, 1, 2, 3}));
    EXPECT_EQ(varn_proto::encode(put), expected);
    EXPECT_EQ(expected.size(), 68u);

    // Set but empty: still written, as 1A 00.
    put.payload = Bytes{};
    auto empty_payload = varn_proto::encode(put);
    ASSERT_EQ(empty_payload.size(), 65u);
    EXPECT_EQ(Raw(empty_payload.end() - 2, empty_payload.end()), raw({0x1A, 0x00}));
    put.payload.reset();
    EXPECT_EQ(varn_proto::encode(put).size(), 63u);
}

TEST(ProtoStorage, RequestExamples) {
    namespace s = varn_proto::storage;
    EXPECT_EQ(varn_proto::encode(s::VerifyRequest{varn_proto::to_wire(engine_address()), false}),
              cat(raw({0x0A, 0x34}), address_bytes()));
    EXPECT_EQ(varn_proto::encode(s::MutableLoadRequest{B(seq(32)), 0}), cat(raw({0x0A, 0x20}), seq(32)));
    EXPECT_EQ(varn_proto::encode(s::MutableLoadRequest{B(seq(32)), 3}), cat(raw({0x0A, 0x20}), seq(32), raw({0x10, 0x03})));

    s::QueryRequest query;
    for (int i = 0; i < 3; ++i) query.addresses.push_back(varn_proto::to_wire(engine_address()));
    Raw one = cat(raw({0x0A, 0x34}), address_bytes());
    EXPECT_EQ(varn_proto::encode(query), cat(one, one, one));
}

TEST(ProtoStorage, ResponseExamples) {
    namespace s = varn_proto::storage;
    auto packed = decoded<s::QueryResponse>(raw({0x0A, 0x04, 0x01, 0x81, 0x02, 0x00}));
    auto unpacked = decoded<s::QueryResponse>(raw({0x08, 0x01, 0x08, 0x81, 0x02, 0x08, 0x00}));
    EXPECT_EQ(packed.results, (std::vector<uint32_t>{1, 0x101, 0}));
    EXPECT_EQ(packed, unpacked);
    EXPECT_EQ(static_cast<uint8_t>(packed.results[1]), 0x01);

    // Two packed blocks and an unpacked element, in the order read.
    EXPECT_EQ(decoded<s::QueryResponse>(raw({0x0A, 0x02, 1, 2, 0x08, 3, 0x0A, 0x01, 4})).results,
              (std::vector<uint32_t>{1, 2, 3, 4}));

    EXPECT_EQ(decoded<s::VerifyResponse>(raw({0x08, 0x02, 0x10, 0x01})), (s::VerifyResponse{2, true}));
    decoded<s::MutableStoreResponse>(raw({}));
    decoded<s::MutableStoreResponse>(raw({0x08, 0x01, 0x12, 0x01, 0x00}));

    auto get = decoded<s::GetResponse>(cat(raw({0x0A, 0x34}), address_bytes()));
    EXPECT_TRUE(get.address.has_value());
    EXPECT_FALSE(get.fragment.has_value());
    EXPECT_EQ(decoded<s::GetResponse>(raw({0x12, 0x00})).fragment, varn_proto::Fragment{});
}

// ---- revision ----

TEST(ProtoRevision, RequestExamples) {
    namespace r = varn_proto::revision;
    r::BranchPushRequest push{B(seq(16)), B(seq(32, 0x40)), false, false};
    Raw plain = cat(raw({0x0A, 0x10}), seq(16), raw({0x12, 0x20}), seq(32, 0x40));
    EXPECT_EQ(varn_proto::encode(push), plain);
    push.force = push.fast_forward_merge = true;
    EXPECT_EQ(varn_proto::encode(push), cat(plain, raw({0x18, 0x01, 0x20, 0x01})));

    EXPECT_EQ(varn_proto::encode(r::BranchGetRequest{std::string()}), raw({0x12, 0x00}));
    EXPECT_EQ(varn_proto::encode(r::BranchListRequest{}), Raw{});
    EXPECT_EQ(varn_proto::encode(r::RevisionListRequest{r::BranchRevisionNumber{B(seq(16)), 0}}),
              cat(raw({0x0A, 0x12, 0x0A, 0x10}), seq(16)));
    EXPECT_EQ(varn_proto::encode(r::RevisionListRequest{B(seq(32))}), cat(raw({0x12, 0x20}), seq(32)));

    r::BranchCreateRequest create{B(seq(16)), "main", std::string(), "", {}};
    EXPECT_EQ(varn_proto::encode(create), cat(raw({0x0A, 0x10}), seq(16), raw({0x12, 0x04}), raw("main"), raw({0x1A, 0x00})));
}

TEST(ProtoRevision, SharedRequestShapesEncodeAlike) {
    namespace r = varn_proto::revision;
    namespace p = varn_proto::repository;
    EXPECT_EQ(varn_proto::encode(r::BranchDeleteRequest{B(seq(16))}),
              varn_proto::encode(p::RepositoryMetadataGetRequest{B(seq(16))}));
    EXPECT_EQ(varn_proto::encode(r::BranchMetadataSetRequest{B(seq(16)), B(seq(32)), B(seq(32, 1))}),
              cat(raw({0x0A, 0x10}), seq(16), raw({0x12, 0x20}), seq(32), raw({0x1A, 0x20}), seq(32, 1)));
}

TEST(ProtoRevision, ResponsePresenceAndOrder) {
    namespace r = varn_proto::revision;
    EXPECT_FALSE(decoded<r::BranchPushResponse>(raw({0x10, 0x05})).message.has_value());
    auto with_message = decoded<r::BranchPushResponse>(raw({0x22, 0x00}));
    ASSERT_TRUE(with_message.message.has_value());
    EXPECT_EQ(*with_message.message, "");

    auto list = decoded<r::RevisionListResponse>(cat(raw({0x1A, 0x20}), seq(32)));
    EXPECT_FALSE(list.signature_forward.has_value());
    ASSERT_TRUE(list.signature_backward.has_value());

    r::Branch branch;
    for (uint8_t i = 0; i < 3; ++i) branch.stack.push_back({B(seq(16, i)), B(seq(32, i))});
    branch.stack.push_back({B(seq(8)), B(seq(32))});
    auto got = decoded<r::BranchGetResponse>(varn_proto::encode(r::BranchGetResponse{branch}));
    ASSERT_EQ(got.branch->stack.size(), 4u);
    EXPECT_EQ(got.branch->stack[2].branch_id, B(seq(16, 2)));
    EXPECT_EQ(varn_proto::fixed_width<16>(got.branch->stack[3].branch_id), (std::array<uint8_t, 16>{}));
}

TEST(ProtoRevision, DecodeErrorPath) {
    namespace r = varn_proto::revision;
    // Branch { stack: [BranchPoint { revision_signature: varint }] } inside BranchGetResponse.
    EXPECT_EQ(decode_error<r::BranchGetResponse>(raw({0x0A, 0x04, 0x4A, 0x02, 0x10, 0x01})),
              "failed to decode Protobuf message: BranchPoint.revision_signature: Branch.stack: "
              "BranchGetResponse.branch: invalid wire type: Varint (expected LengthDelimited)");
}

// ---- repository ----

TEST(ProtoRepository, Examples) {
    namespace p = varn_proto::repository;
    EXPECT_EQ(varn_proto::encode(p::RepositoryGetRequest{B(seq(16))}), cat(raw({0x0A, 0x10}), seq(16)));
    EXPECT_EQ(varn_proto::encode(p::RepositoryGetRequest{std::string("main")}), cat(raw({0x12, 0x04}), raw("main")));
    EXPECT_EQ(varn_proto::encode(p::RepositoryListRequest{}), Raw{});

    p::RepositoryCreateRequest create{B(seq(16)), "r", "", B(seq(16, 1)), "main", std::string()};
    EXPECT_EQ(varn_proto::encode(create), cat(raw({0x0A, 0x10}), seq(16), raw({0x12, 0x01, 'r', 0x22, 0x10}), seq(16, 1),
                                              raw({0x2A, 0x04}), raw("main"), raw({0x32, 0x00})));

    auto repo = decoded<p::Repository>(cat(raw({0x0A, 0x0A}), seq(10, 1)));
    EXPECT_EQ(varn_proto::fixed_width<16>(repo.id), (std::array<uint8_t, 16>{}));
    EXPECT_FALSE(decoded<p::RepositoryGetResponse>(raw({})).repository.has_value());
    EXPECT_EQ(decode_error<p::RepositoryGetResponse>(raw({0x0A, 0x02, 0x20, 0x01})),
              "failed to decode Protobuf message: Repository.default_branch_id: RepositoryGetResponse.repository: "
              "invalid wire type: Varint (expected LengthDelimited)");
}

// ---- environment ----

TEST(ProtoEnvironment, Examples) {
    namespace e = varn_proto::environment;
    EXPECT_EQ(varn_proto::encode(e::EnvironmentGetRequest{}), Raw{});
    EXPECT_FALSE(decoded<e::EnvironmentGetResponse>(raw({})).environment.has_value());

    auto only_endpoint = decoded<e::EnvironmentGetResponse>(raw({0x0A, 0x05, 0x0A, 0x03, 0x1A, 0x01, 's'}));
    ASSERT_TRUE(only_endpoint.environment->endpoint.has_value());
    EXPECT_EQ(only_endpoint.environment->endpoint->storage_url, "s");
    EXPECT_FALSE(only_endpoint.environment->config.has_value());

    struct Case {
        Raw body;
        uint32_t batch;
        std::optional<uint32_t> mode;
    };
    const Case cases[] = {
        {raw({}), 0, std::nullopt},
        {raw({0x08, 0x80, 0x02}), 256, std::nullopt},
        {raw({0x10, 0x00}), 0, 0u},
        {raw({0x08, 0x81, 0x80, 0x80, 0x80, 0x10}), 1, std::nullopt},  // 2^32 + 1 keeps the low 32 bits
        {raw({0x10, 0x83, 0x80, 0x80, 0x80, 0x10}), 0, 3u},
    };
    for (const Case& c : cases) {
        auto config = decoded<e::Config>(c.body);
        EXPECT_EQ(config.max_query_batch, c.batch);
        EXPECT_EQ(config.compression_mode, c.mode);
    }
    EXPECT_EQ(decode_error<e::EnvironmentGetResponse>(raw({0x0A, 0x04, 0x12, 0x02, 0x12, 0x00})),
              "failed to decode Protobuf message: Config.compression_mode: Environment.config: "
              "EnvironmentGetResponse.environment: invalid wire type: LengthDelimited (expected Varint)");
}

// ---- lock and admin ----

TEST(ProtoLock, RequestExamples) {
    namespace l = varn_proto::lock;
    l::LockRequest lock{{{B(seq(16)), B(seq(32)), "a/b.txt"}}};
    Raw expected = cat(raw({0x0A, 0x3D, 0x0A, 0x10}), seq(16), raw({0x12, 0x20}), seq(32), raw({0x1A, 0x07}), raw("a/b.txt"));
    EXPECT_EQ(varn_proto::encode(lock), expected);
    EXPECT_EQ(expected.size(), 63u);
    EXPECT_EQ(varn_proto::encode(l::AdminLockRequest{lock.resources, ""}), expected);

    EXPECT_EQ(varn_proto::encode(l::QueryRequest{}), Raw{});
    EXPECT_EQ(varn_proto::encode(l::QueryRequest{std::nullopt, std::string(), std::nullopt}), raw({0x12, 0x00}));
    EXPECT_EQ(varn_proto::encode(l::QueryRequest{Bytes{}, std::nullopt, std::nullopt}), raw({0x0A, 0x00}));
    EXPECT_EQ(varn_proto::encode(varn_proto::admin::ObliterateRequest{varn_proto::Address{}}), raw({0x0A, 0x00}));
}

TEST(ProtoLock, ResponseMergesAndConversions) {
    namespace l = varn_proto::lock;
    // Lock.resource twice: the second overwrites description only.
    Raw first = cat(raw({0x0A, 0x15, 0x0A, 0x10}), seq(16), raw({0x1A, 0x01, 'a'}));
    Raw second = raw({0x0A, 0x03, 0x1A, 0x01, 'b'});
    Raw lock = cat(first, second, raw({0x1A, 0x0C, 0x08, 0x80, 0xE2, 0xCF, 0xAA, 0x06, 0x10, 0xFF, 0x93, 0xEB, 0xDC, 0x03}));
    auto response = decoded<l::LockResponse>(cat(raw({0x0A, static_cast<int>(lock.size())}), lock));
    ASSERT_EQ(response.locks.size(), 1u);
    const auto& got = response.locks[0];
    EXPECT_EQ(got.resource->description, "b");
    EXPECT_EQ(got.resource->branch, B(seq(16)));
    EXPECT_EQ(varn_proto::unix_millis(got.locked_at), 1'700'000'000'999);

    EXPECT_TRUE(decoded<l::QueryResponse>(raw({})).result.empty());
    decoded<varn_proto::admin::ObliterateResponse>(raw({}));
    decoded<varn_proto::admin::ObliterateResponse>(raw({0x48, 0x01, 0x4B, 0x08, 0x01, 0x4C}));
}

TEST(ProtoLock, RecordConversions) {
    namespace l = varn_proto::lock;
    l::ResourceRecord record{"a/b.txt", {}, {}};
    record.branch[0] = 7;
    record.hash[31] = 9;
    auto wire = l::to_wire(record);
    EXPECT_EQ(wire.branch.size(), 16u);
    EXPECT_EQ(wire.hash.size(), 32u);
    EXPECT_EQ(l::from_wire(wire), record);

    struct Case {
        size_t branch_len;
        size_t hash_len;
        bool branch_zero;
        bool hash_zero;
    };
    for (Case c : {Case{15, 32, true, false}, Case{20, 31, false, true}, Case{16, 40, false, false}}) {
        auto got = l::from_wire(varn_proto::Resource{B(seq(c.branch_len, 1)), B(seq(c.hash_len, 1)), "p"});
        EXPECT_EQ((got.branch == std::array<uint8_t, 16>{}), c.branch_zero) << c.branch_len;
        EXPECT_EQ((got.hash == std::array<uint8_t, 32>{}), c.hash_zero) << c.hash_len;
        if (!c.branch_zero) {
            EXPECT_EQ(got.branch[15], 16);
        }
    }

    EXPECT_EQ(l::from_wire(l::Lock{std::nullopt, "me", std::nullopt}), (l::LockRecord{{}, "me", 0}));
    auto held = l::from_wire(l::Lock{wire, "me", varn_proto::Timestamp{1'700'000'000, 999'999'999}});
    EXPECT_EQ(held.resource, record);
    EXPECT_EQ(held.locked_at_ms, 1'700'000'000'999);
}

TEST(ProtoLock, DecodeErrorTexts) {
    namespace l = varn_proto::lock;
    EXPECT_EQ(decode_error<l::QueryResponse>(raw({0x0A, 0x05, 0x0A, 0x03, 0x1A, 0x01, 0xFF})),
              "failed to decode Protobuf message: Resource.description: Lock.resource: QueryResponse.result: "
              "invalid string value: data is not UTF-8 encoded");
    EXPECT_EQ(decode_error<l::LockResponse>(raw({0x0A, 0x02, 0x08, 0x01})),
              "failed to decode Protobuf message: Lock.resource: LockResponse.locks: "
              "invalid wire type: Varint (expected LengthDelimited)");
}

// ---- auth ----

TEST(ProtoAuth, RequestExamples) {
    namespace a = varn_proto::auth;
    auto id = seq(16);
    std::string resource = a::resource_name(std::span<const uint8_t, 16>(id.data(), 16));
    EXPECT_EQ(resource, "wyv-000102030405060708090a0b0c0d0e0f");

    Raw info = varn_proto::encode(a::GetUserInfoRequest{resource, {"u1", "u2"}});
    EXPECT_EQ(info, cat(raw({0x0A, 0x24}), raw(resource), raw({0x12, 0x02, 'u', '1', 0x12, 0x02, 'u', '2'})));
    EXPECT_EQ(info.size(), 46u);
    EXPECT_EQ(varn_proto::encode(a::GetUserInfoRequest{"", {""}}), raw({0x12, 0x00}));
    EXPECT_EQ(varn_proto::encode(a::GetUserIdRequest{resource, ""}).size(), 38u);
    EXPECT_EQ(varn_proto::encode(a::RefreshAuthSessionRequest{}), Raw{});
    EXPECT_EQ(varn_proto::encode(a::GetAuthSessionRequest{"code", ""}), raw({0x0A, 0x04, 'c', 'o', 'd', 'e'}));
    EXPECT_EQ(varn_proto::encode(a::GetAuthSessionRequest{"", "s"}), raw({0x12, 0x01, 's'}));
    EXPECT_EQ(varn_proto::encode(a::GetAuthSessionRequest{"x", "y"}),
              varn_proto::encode(a::ExchangeExternalTokenForUserTokenRequest{"x", "y"}));
}

TEST(ProtoAuth, ResponseExamples) {
    namespace a = varn_proto::auth;
    a::UserToken token;
    token.expires_at = 1'700'000'000;
    EXPECT_EQ(varn_proto::encode(token), raw({0x10, 0x80, 0xE2, 0xCF, 0xAA, 0x06}));

    EXPECT_FALSE(decoded<a::UserToken>(raw({0x0A, 0x01, 't'})).refresh_token.has_value());
    EXPECT_EQ(decoded<a::UserToken>(raw({0x2A, 0x00})).refresh_token, std::optional<std::string>(""));
    EXPECT_EQ(decoded<a::UserToken>(raw({0x2A, 0x01, 'a', 0x2A, 0x01, 'b'})).refresh_token, std::optional<std::string>("b"));

    EXPECT_FALSE(decoded<a::GetAuthSessionResponse>(raw({})).user_token.has_value());
    EXPECT_EQ(decoded<a::GetAuthSessionResponse>(raw({0x0A, 0x00})).user_token, a::UserToken{});
    EXPECT_TRUE(decoded<a::GetUserInfoResponse>(raw({})).user_info.empty());

    EXPECT_EQ(decode_error<a::GetAuthSessionResponse>(raw({0x0A, 0x03, 0x12, 0x01, 0x00})),
              "failed to decode Protobuf message: UserToken.expires_at: GetAuthSessionResponse.user_token: "
              "invalid wire type: LengthDelimited (expected Varint)");
    EXPECT_EQ(decode_error<a::RefreshAuthSessionResponse>(raw({0x0A, 0x03, 0x0A, 0x01, 0xFF})),
              "failed to decode Protobuf message: UserToken.user_token: RefreshAuthSessionResponse.user_token: "
              "invalid string value: data is not UTF-8 encoded");
}

}  // namespace
