#include "varn_proto/common.hpp"

#include "common_schema.hpp"

VARN_PROTO_RECORD(varn_proto::Address)
VARN_PROTO_RECORD(varn_proto::Fragment)
VARN_PROTO_RECORD(varn_proto::Timestamp)
VARN_PROTO_RECORD(varn_proto::Any)
VARN_PROTO_RECORD(varn_proto::Resource)
VARN_PROTO_RECORD(varn_proto::IdRequest)
VARN_PROTO_RECORD(varn_proto::IdOrNameQuery)
VARN_PROTO_RECORD(varn_proto::MetadataSetRequest)

namespace varn_proto {

Address to_wire(const varn_base::Address& address) {
    return Address{address.hash.to_buffer(), address.context.to_buffer()};
}

varn_base::Address from_wire(const Address& address) {
    return varn_base::Address{varn_base::Hash::from_buffer(address.hash),
                              varn_base::AddressContext::from_buffer(address.context)};
}

int64_t unix_millis(const std::optional<Timestamp>& time) {
    if (!time) return 0;
    // Wraps instead of overflowing on absurd server values.
    uint64_t ms = static_cast<uint64_t>(time->seconds) * 1000u + static_cast<uint64_t>(int64_t{time->nanos / 1000000});
    return static_cast<int64_t>(ms);
}

}  // namespace varn_proto
