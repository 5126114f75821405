#pragma once
// Records that several services share, and their conversions to the engine's
// fixed-width values.
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "varn_base/bytes.hpp"
#include "varn_base/hash.hpp"
#include "varn_proto/codec.hpp"

namespace varn_proto {

// A content address: the 32-byte hash and the 16-byte context, as two fields.
struct Address {
    varn_base::Bytes hash;
    varn_base::Bytes context;
    friend bool operator==(const Address&, const Address&) = default;
};

// The header of one stored fragment.
struct Fragment {
    uint32_t flags = 0;
    uint32_t size_payload = 0;
    uint64_t size_content = 0;
    friend bool operator==(const Fragment&, const Fragment&) = default;
};

// google.protobuf.Timestamp.
struct Timestamp {
    int64_t seconds = 0;
    int32_t nanos = 0;
    friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// google.protobuf.Any, never unpacked.
struct Any {
    std::string type_url;
    ByteList value;
    friend bool operator==(const Any&, const Any&) = default;
};

// One lockable file of a branch; the lock and notification services share it.
struct Resource {
    varn_base::Bytes branch;
    varn_base::Bytes hash;
    std::string description;
    friend bool operator==(const Resource&, const Resource&) = default;
};

// Requests that several services encode alike.

// One 16-byte id as field 1 (branch and repository delete and metadata get).
struct IdRequest {
    varn_base::Bytes id;
    friend bool operator==(const IdRequest&, const IdRequest&) = default;
};

// Find by id (field 1) or by name (field 2); the set member is always written.
struct IdOrNameQuery {
    std::variant<std::monostate, varn_base::Bytes, std::string> query;
    friend bool operator==(const IdOrNameQuery&, const IdOrNameQuery&) = default;
};

// An id and the call's two 32-byte values, in the call's order.
struct MetadataSetRequest {
    varn_base::Bytes id;
    varn_base::Bytes first_hash;
    varn_base::Bytes second_hash;
    friend bool operator==(const MetadataSetRequest&, const MetadataSetRequest&) = default;
};

// The first N bytes of a bytes field; N zero bytes when it holds fewer.
template <size_t N>
std::array<uint8_t, N> fixed_width(const varn_base::Bytes& field) {
    std::array<uint8_t, N> out{};
    if (field.size() >= N) std::memcpy(out.data(), field.data(), N);
    return out;
}

// Exactly the given bytes, as a field value.
inline varn_base::Bytes field_bytes(std::span<const uint8_t> bytes) { return varn_base::Bytes::copy_of(bytes); }

Address to_wire(const varn_base::Address& address);
// Never fails: short parts become zero values, extra bytes are ignored.
varn_base::Address from_wire(const Address& address);

// Unix milliseconds of a timestamp (seconds * 1000 + nanos / 1e6); 0 when
// absent.
int64_t unix_millis(const std::optional<Timestamp>& time);

}  // namespace varn_proto
