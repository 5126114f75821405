// Round trips against the protoc-generated classes of the same definitions:
// random messages of every record, their merges (two messages concatenated),
// and the same bytes with unknown fields mixed in.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include <random>
#include <string>

#include "kavolin_wyv/auth.pb.h"
#include "proto_test_util.hpp"
#include "varn/common.pb.h"
#include "varn/environment.pb.h"
#include "varn/notification.pb.h"
#include "varn/repository.pb.h"
#include "varn/revision.pb.h"
#include "varn/storage.pb.h"
#include "varn_proto/grpc/auth.hpp"
#include "varn_proto/grpc/environment.hpp"
#include "varn_proto/grpc/lock.hpp"
#include "varn_proto/grpc/notification.hpp"
#include "varn_proto/grpc/repository.hpp"
#include "varn_proto/grpc/revision.hpp"
#include "varn_proto/grpc/storage.hpp"
#include "wyv/admin.pb.h"
#include "wyv/lock.pb.h"

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using varn_proto::testing::buf;
using varn_proto::testing::Raw;

// Fills a message with random values through reflection: every field is set
// or left at its default, repeated fields get 0 to 3 entries, strings are
// valid UTF-8 (also multi-byte), integers cover 0, small and full-width values.
class Filler {
public:
    explicit Filler(uint32_t seed) : rng_(seed) {}

    void fill(Message& m, int depth = 0) {
        const auto* d = m.GetDescriptor();
        const auto* r = m.GetReflection();
        for (int i = 0; i < d->field_count(); ++i) {
            const FieldDescriptor* f = d->field(i);
            if (f->is_repeated()) {
                int n = static_cast<int>(pick(4));
                for (int k = 0; k < n; ++k) add(m, r, f, depth);
            } else if (pick(3) != 0) {
                // Members of a oneof overwrite each other: the last one set stays.
                set(m, r, f, depth);
            }
        }
    }

private:
    uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }

    uint64_t integer() {
        switch (pick(4)) {
            case 0: return 0;
            case 1: return pick(200);
            case 2: return pick(1u << 20);
            default: return rng_() | (static_cast<uint64_t>(rng_()) << 32);
        }
    }

    std::string text() {
        static const char* pieces[] = {"a", "main", "/", "é", "日本", "😀", " ", "x.txt", "\t"};
        std::string s;
        for (uint64_t n = pick(5); n > 0; --n) s += pieces[pick(std::size(pieces))];
        return s;
    }

    std::string bytes() {
        static const size_t sizes[] = {0, 1, 8, 15, 16, 20, 31, 32, 40};
        std::string s(sizes[pick(std::size(sizes))], '\0');
        for (char& c : s) c = static_cast<char>(pick(256));
        return s;
    }

    void set(Message& m, const google::protobuf::Reflection* r, const FieldDescriptor* f, int depth) {
        switch (f->cpp_type()) {
            case FieldDescriptor::CPPTYPE_INT32: r->SetInt32(&m, f, static_cast<int32_t>(integer())); break;
            case FieldDescriptor::CPPTYPE_INT64: r->SetInt64(&m, f, static_cast<int64_t>(integer())); break;
            case FieldDescriptor::CPPTYPE_UINT32: r->SetUInt32(&m, f, static_cast<uint32_t>(integer())); break;
            case FieldDescriptor::CPPTYPE_UINT64: r->SetUInt64(&m, f, integer()); break;
            case FieldDescriptor::CPPTYPE_BOOL: r->SetBool(&m, f, pick(2) == 1); break;
            case FieldDescriptor::CPPTYPE_ENUM: r->SetEnumValue(&m, f, static_cast<int>(pick(6))); break;
            case FieldDescriptor::CPPTYPE_STRING:
                r->SetString(&m, f, f->type() == FieldDescriptor::TYPE_STRING ? text() : bytes());
                break;
            case FieldDescriptor::CPPTYPE_MESSAGE: {
                Message* sub = r->MutableMessage(&m, f);
                if (depth < 4) fill(*sub, depth + 1);
                break;
            }
            default: FAIL() << "field type not covered: " << f->full_name();
        }
    }

    void add(Message& m, const google::protobuf::Reflection* r, const FieldDescriptor* f, int depth) {
        switch (f->cpp_type()) {
            case FieldDescriptor::CPPTYPE_UINT32: r->AddUInt32(&m, f, static_cast<uint32_t>(integer())); break;
            case FieldDescriptor::CPPTYPE_STRING:
                r->AddString(&m, f, f->type() == FieldDescriptor::TYPE_STRING ? text() : bytes());
                break;
            case FieldDescriptor::CPPTYPE_MESSAGE: {
                Message* sub = r->AddMessage(&m, f);
                if (depth < 4) fill(*sub, depth + 1);
                break;
            }
            default: FAIL() << "repeated field type not covered: " << f->full_name();
        }
    }

    std::mt19937 rng_;
};

// Unknown fields of every wire type, a group with a nested group inside.
Raw unknown_fields() {
    return varn_proto::testing::raw({
        0xF8, 0x06, 0x96, 0x01,                          // field 111 varint
        0xF9, 0x06, 1, 2, 3, 4, 5, 6, 7, 8,              // field 111 fixed64
        0xFA, 0x06, 0x03, 0xFF, 0xFE, 0x00,              // field 111 bytes (not UTF-8)
        0xFD, 0x06, 9, 9, 9, 9,                          // field 111 fixed32
        0xFB, 0x06,                                      // field 111 start group
        0x08, 0x01, 0x83, 0x01, 0x10, 0x02, 0x84, 0x01,  //   field 1, group 16 { field 2 }
        0xFC, 0x06,                                      // field 111 end group
    });
}

template <class Pb, class Ours>
void check_record(const char* label) {
    SCOPED_TRACE(label);
    int filled = 0;
    for (uint32_t seed = 1; seed <= 150; ++seed) {
        SCOPED_TRACE(seed);
        Pb a;
        Pb b;
        Filler filler(seed);
        filler.fill(a);
        filler.fill(b);
        std::string a_bytes = a.SerializeAsString();
        std::string b_bytes = b.SerializeAsString();
        filled += !a_bytes.empty();

        // protoc bytes → ours → the same bytes.
        auto decoded = varn_proto::decode<Ours>(buf(a_bytes));
        ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
        auto ours = varn_proto::encode(*decoded);
        ASSERT_EQ(std::string(ours.begin(), ours.end()), a_bytes);
        ASSERT_EQ(varn_proto::encoded_len(*decoded), a_bytes.size());

        // Ours → protoc reads the same message.
        Pb back;
        ASSERT_TRUE(back.ParseFromArray(ours.data(), static_cast<int>(ours.size())));
        ASSERT_EQ(back.SerializeAsString(), a_bytes);

        // Two messages in a row merge like protoc's MergeFrom.
        Pb merged = a;
        merged.MergeFrom(b);
        auto both = varn_proto::decode<Ours>(buf(a_bytes + b_bytes));
        ASSERT_TRUE(both.has_value()) << both.error().to_string();
        auto both_bytes = varn_proto::encode(*both);
        ASSERT_EQ(std::string(both_bytes.begin(), both_bytes.end()), merged.SerializeAsString());

        // Unknown fields before, between and after change nothing.
        Raw noise = unknown_fields();
        std::string noisy = std::string(noise.begin(), noise.end()) + a_bytes + std::string(noise.begin(), noise.end());
        auto quiet = varn_proto::decode<Ours>(buf(noisy));
        ASSERT_TRUE(quiet.has_value()) << quiet.error().to_string();
        ASSERT_TRUE(*quiet == *decoded);
    }
    // Records with fields are mostly non-empty (guards the filler itself).
    if (Pb::GetDescriptor()->field_count() > 0) {
        EXPECT_GT(filled, 40);
    }
}

#define CHECK_RECORD(Pb, Ours) check_record<Pb, Ours>(#Ours)

TEST(ProtoOracle, CommonAndNotificationRecords) {
    CHECK_RECORD(varn::common::Address, varn_proto::Address);
    CHECK_RECORD(varn::common::Fragment, varn_proto::Fragment);
    CHECK_RECORD(google::protobuf::Timestamp, varn_proto::Timestamp);
    CHECK_RECORD(google::protobuf::Any, varn_proto::Any);
    CHECK_RECORD(varn::notification::SubscribeRequest, varn_proto::notification::SubscribeRequest);
    CHECK_RECORD(varn::notification::Resource, varn_proto::notification::Resource);
    CHECK_RECORD(varn::notification::BranchPushed, varn_proto::notification::BranchPushed);
    CHECK_RECORD(varn::notification::ResourceLocked, varn_proto::notification::ResourceLocked);
    CHECK_RECORD(varn::notification::Obliterate, varn_proto::notification::Obliterate);
    CHECK_RECORD(varn::notification::ExtensionEvent, varn_proto::notification::ExtensionEvent);
    CHECK_RECORD(varn::notification::Event, varn_proto::notification::Event);
}

TEST(ProtoOracle, StorageRecords) {
    namespace pb = varn::storage::v1;
    namespace s = varn_proto::storage;
    CHECK_RECORD(pb::PutRequest, s::PutRequest);
    CHECK_RECORD(pb::CopyRequest, s::CopyRequest);
    CHECK_RECORD(pb::QueryRequest, s::QueryRequest);
    CHECK_RECORD(pb::VerifyRequest, s::VerifyRequest);
    CHECK_RECORD(pb::MutableLoadRequest, s::MutableLoadRequest);
    CHECK_RECORD(pb::MutableStoreRequest, s::MutableStoreRequest);
    CHECK_RECORD(pb::MutableCompareAndSwapRequest, s::MutableCompareAndSwapRequest);
    CHECK_RECORD(pb::PutResponse, s::PutResponse);
    CHECK_RECORD(pb::GetResponse, s::GetResponse);
    CHECK_RECORD(pb::CopyResponse, s::CopyResponse);
    CHECK_RECORD(pb::QueryResponse, s::QueryResponse);
    CHECK_RECORD(pb::VerifyResponse, s::VerifyResponse);
    CHECK_RECORD(pb::MutableLoadResponse, s::MutableLoadResponse);
    CHECK_RECORD(pb::MutableStoreResponse, s::MutableStoreResponse);
    CHECK_RECORD(pb::MutableCompareAndSwapResponse, s::MutableCompareAndSwapResponse);
}

TEST(ProtoOracle, RevisionRecords) {
    namespace pb = varn::revision::v1;
    namespace r = varn_proto::revision;
    CHECK_RECORD(pb::Branch, r::Branch);
    CHECK_RECORD(pb::BranchPoint, r::BranchPoint);
    CHECK_RECORD(pb::RevisionItem, r::RevisionItem);
    CHECK_RECORD(pb::BranchCreateRequest, r::BranchCreateRequest);
    CHECK_RECORD(pb::BranchDeleteRequest, r::BranchDeleteRequest);
    CHECK_RECORD(pb::BranchGetRequest, r::BranchGetRequest);
    CHECK_RECORD(pb::BranchPushRequest, r::BranchPushRequest);
    CHECK_RECORD(pb::BranchListRequest, r::BranchListRequest);
    CHECK_RECORD(pb::RevisionListRequest, r::RevisionListRequest);
    CHECK_RECORD(pb::BranchMetadataGetRequest, r::BranchMetadataGetRequest);
    CHECK_RECORD(pb::BranchMetadataSetRequest, r::BranchMetadataSetRequest);
    CHECK_RECORD(pb::BranchCreateResponse, r::BranchCreateResponse);
    CHECK_RECORD(pb::BranchDeleteResponse, r::BranchDeleteResponse);
    CHECK_RECORD(pb::BranchGetResponse, r::BranchGetResponse);
    CHECK_RECORD(pb::BranchListResponse, r::BranchListResponse);
    CHECK_RECORD(pb::BranchPushResponse, r::BranchPushResponse);
    CHECK_RECORD(pb::RevisionListResponse, r::RevisionListResponse);
    CHECK_RECORD(pb::BranchMetadataGetResponse, r::BranchMetadataGetResponse);
    CHECK_RECORD(pb::BranchMetadataSetResponse, r::BranchMetadataSetResponse);
}

TEST(ProtoOracle, RepositoryAndEnvironmentRecords) {
    namespace pb = varn::repository::v1;
    namespace r = varn_proto::repository;
    CHECK_RECORD(pb::Repository, r::Repository);
    CHECK_RECORD(pb::RepositoryCreateRequest, r::RepositoryCreateRequest);
    CHECK_RECORD(pb::RepositoryDeleteRequest, r::RepositoryDeleteRequest);
    CHECK_RECORD(pb::RepositoryGetRequest, r::RepositoryGetRequest);
    CHECK_RECORD(pb::RepositoryListRequest, r::RepositoryListRequest);
    CHECK_RECORD(pb::RepositoryMetadataGetRequest, r::RepositoryMetadataGetRequest);
    CHECK_RECORD(pb::RepositoryMetadataSetRequest, r::RepositoryMetadataSetRequest);
    CHECK_RECORD(pb::RepositoryCreateResponse, r::RepositoryCreateResponse);
    CHECK_RECORD(pb::RepositoryDeleteResponse, r::RepositoryDeleteResponse);
    CHECK_RECORD(pb::RepositoryGetResponse, r::RepositoryGetResponse);
    CHECK_RECORD(pb::RepositoryListResponse, r::RepositoryListResponse);
    CHECK_RECORD(pb::RepositoryMetadataGetResponse, r::RepositoryMetadataGetResponse);
    CHECK_RECORD(pb::RepositoryMetadataSetResponse, r::RepositoryMetadataSetResponse);

    namespace pe = varn::environment::v1;
    namespace e = varn_proto::environment;
    CHECK_RECORD(pe::EnvironmentGetRequest, e::EnvironmentGetRequest);
    CHECK_RECORD(pe::EnvironmentGetResponse, e::EnvironmentGetResponse);
    CHECK_RECORD(pe::Environment, e::Environment);
    CHECK_RECORD(pe::Endpoint, e::Endpoint);
    CHECK_RECORD(pe::Config, e::Config);
}

TEST(ProtoOracle, LockAndAdminRecords) {
    namespace pb = wyv::lock;
    namespace l = varn_proto::lock;
    CHECK_RECORD(pb::Resource, l::Resource);
    CHECK_RECORD(pb::Lock, l::Lock);
    CHECK_RECORD(pb::LockRequest, l::LockRequest);
    CHECK_RECORD(pb::AdminLockRequest, l::AdminLockRequest);
    CHECK_RECORD(pb::QueryRequest, l::QueryRequest);
    CHECK_RECORD(pb::StatusRequest, l::StatusRequest);
    CHECK_RECORD(pb::UnlockRequest, l::UnlockRequest);
    CHECK_RECORD(pb::LockResponse, l::LockResponse);
    CHECK_RECORD(pb::AdminLockResponse, l::AdminLockResponse);
    CHECK_RECORD(pb::QueryResponse, l::QueryResponse);
    CHECK_RECORD(pb::StatusResponse, l::StatusResponse);
    CHECK_RECORD(pb::UnlockResponse, l::UnlockResponse);
    CHECK_RECORD(wyv::rpc::ObliterateRequest, varn_proto::admin::ObliterateRequest);
    CHECK_RECORD(wyv::rpc::ObliterateResponse, varn_proto::admin::ObliterateResponse);
}

TEST(ProtoOracle, AuthRecords) {
    namespace pb = kavolin_wyv;
    namespace a = varn_proto::auth;
    CHECK_RECORD(pb::UserToken, a::UserToken);
    CHECK_RECORD(pb::UserInfo, a::UserInfo);
    CHECK_RECORD(pb::StartAuthSessionRequest, a::StartAuthSessionRequest);
    CHECK_RECORD(pb::GetAuthSessionRequest, a::GetAuthSessionRequest);
    CHECK_RECORD(pb::RefreshAuthSessionRequest, a::RefreshAuthSessionRequest);
    CHECK_RECORD(pb::ExchangeExternalTokenForUserTokenRequest, a::ExchangeExternalTokenForUserTokenRequest);
    CHECK_RECORD(pb::ExchangeUserTokenForMultiresourceTokenRequest, a::ExchangeUserTokenForMultiresourceTokenRequest);
    CHECK_RECORD(pb::GetUserInfoRequest, a::GetUserInfoRequest);
    CHECK_RECORD(pb::GetUserIdRequest, a::GetUserIdRequest);
    CHECK_RECORD(pb::StartAuthSessionResponse, a::StartAuthSessionResponse);
    CHECK_RECORD(pb::GetAuthSessionResponse, a::GetAuthSessionResponse);
    CHECK_RECORD(pb::RefreshAuthSessionResponse, a::RefreshAuthSessionResponse);
    CHECK_RECORD(pb::ExchangeExternalTokenForUserTokenResponse, a::ExchangeExternalTokenForUserTokenResponse);
    CHECK_RECORD(pb::ExchangeUserTokenForMultiresourceTokenResponse, a::ExchangeUserTokenForMultiresourceTokenResponse);
    CHECK_RECORD(pb::GetUserInfoResponse, a::GetUserInfoResponse);
    CHECK_RECORD(pb::GetUserIdResponse, a::GetUserIdResponse);
}

// The same malformed bytes are refused by both sides.
TEST(ProtoOracle, MalformedInputRefusedByBoth) {
    using varn_proto::testing::raw;
    const Raw cases[] = {
        raw({0x0A, 0x02, 0x0A, 0x05, 1, 2, 3, 4, 5}),  // nested field crosses its block
        raw({0x1A, 0x05, 1, 2}),                       // length past the end
        raw({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),  // 11-byte varint
        raw({0x4B, 0x54}),                             // group closed by another field's end
        raw({0x4C}),                                   // end group without start
        raw({0x0E}),                                   // wire type 6
        raw({0x00}),                                   // field 0
    };
    for (const Raw& bytes : cases) {
        varn::storage::v1::GetResponse pb;
        EXPECT_FALSE(pb.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
        EXPECT_FALSE(varn_proto::decode<varn_proto::storage::GetResponse>(buf(bytes)).has_value());
    }
}

}  // namespace
