#pragma once
// Messages of varn.storage.v1.StorageService.
#include <optional>
#include <vector>

#include "varn_proto/common.hpp"

namespace varn_proto::storage {

inline constexpr std::string_view kService = "varn.storage.v1.StorageService";

struct PutRequest {
    std::optional<Address> address;
    std::optional<Fragment> fragment;
    std::optional<varn_base::Bytes> payload;  // written whenever set, also empty
    friend bool operator==(const PutRequest&, const PutRequest&) = default;
};

struct CopyRequest {
    varn_base::Bytes source_repository_id;
    std::optional<Address> source_address;
    varn_base::Bytes target_context;
    friend bool operator==(const CopyRequest&, const CopyRequest&) = default;
};

struct QueryRequest {
    std::vector<Address> addresses;
    friend bool operator==(const QueryRequest&, const QueryRequest&) = default;
};

struct VerifyRequest {
    std::optional<Address> address;
    bool heal = false;
    friend bool operator==(const VerifyRequest&, const VerifyRequest&) = default;
};

struct MutableLoadRequest {
    varn_base::Bytes key;
    uint32_t kind = 0;
    friend bool operator==(const MutableLoadRequest&, const MutableLoadRequest&) = default;
};

struct MutableStoreRequest {
    varn_base::Bytes key;
    varn_base::Bytes value;
    uint32_t kind = 0;
    friend bool operator==(const MutableStoreRequest&, const MutableStoreRequest&) = default;
};

struct MutableCompareAndSwapRequest {
    varn_base::Bytes key;
    varn_base::Bytes expected;
    varn_base::Bytes value;
    uint32_t kind = 0;
    friend bool operator==(const MutableCompareAndSwapRequest&, const MutableCompareAndSwapRequest&) = default;
};

struct PutResponse {
    std::optional<Address> address;
    friend bool operator==(const PutResponse&, const PutResponse&) = default;
};

// Answers Get and GetMetadata.
struct GetResponse {
    std::optional<Address> address;
    std::optional<Fragment> fragment;
    varn_base::Bytes payload;  // shares the received buffer
    friend bool operator==(const GetResponse&, const GetResponse&) = default;
};

struct CopyResponse {
    varn_base::Bytes source_repository_id;
    std::optional<Address> source_address;
    friend bool operator==(const CopyResponse&, const CopyResponse&) = default;
};

struct QueryResponse {
    std::vector<uint32_t> results;  // the client keeps the low 8 bits of each
    friend bool operator==(const QueryResponse&, const QueryResponse&) = default;
};

struct VerifyResponse {
    uint32_t healed = 0;
    bool corrupted = false;
    friend bool operator==(const VerifyResponse&, const VerifyResponse&) = default;
};

struct MutableLoadResponse {
    varn_base::Bytes value;
    friend bool operator==(const MutableLoadResponse&, const MutableLoadResponse&) = default;
};

struct MutableStoreResponse {
    friend bool operator==(const MutableStoreResponse&, const MutableStoreResponse&) = default;
};

struct MutableCompareAndSwapResponse {
    varn_base::Bytes current_value;
    friend bool operator==(const MutableCompareAndSwapResponse&, const MutableCompareAndSwapResponse&) = default;
};

}  // namespace varn_proto::storage
