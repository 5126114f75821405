#pragma once
// One typed metadata value: a kind and the value of that kind, held in place.
// JSON form: {"tagName": <kind name>, "data": <value>}.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "varn_base/hash.hpp"

namespace varn {

enum class VarnMetadataKind : uint32_t { Address = 0, Boolean = 1, Binary = 2, Context = 3, Hash = 4, Numeric = 5, String = 6 };

// The kind names in code order.
std::string_view metadata_kind_name(VarnMetadataKind kind) noexcept;

class VarnMetadata {
public:
    // The alternatives in code order: the variant index is the kind's code.
    using Value = std::variant<varn_base::Address, uint8_t, std::vector<uint8_t>, varn_base::AddressContext,
                               varn_base::Hash, uint64_t, std::string>;

    VarnMetadata() = default;  // numeric 0

    static VarnMetadata address(const varn_base::Address& a) { return VarnMetadata(Value(std::in_place_index<0>, a)); }
    static VarnMetadata boolean(uint8_t b) { return VarnMetadata(Value(std::in_place_index<1>, b)); }
    static VarnMetadata binary(std::vector<uint8_t> b) { return VarnMetadata(Value(std::in_place_index<2>, std::move(b))); }
    static VarnMetadata context(const varn_base::AddressContext& c) { return VarnMetadata(Value(std::in_place_index<3>, c)); }
    static VarnMetadata hash(const varn_base::Hash& h) { return VarnMetadata(Value(std::in_place_index<4>, h)); }
    static VarnMetadata numeric(uint64_t n) { return VarnMetadata(Value(std::in_place_index<5>, n)); }
    static VarnMetadata string(std::string s) { return VarnMetadata(Value(std::in_place_index<6>, std::move(s))); }

    VarnMetadataKind kind() const noexcept { return static_cast<VarnMetadataKind>(value_.index()); }
    const Value& value() const noexcept { return value_; }

    friend bool operator==(const VarnMetadata&, const VarnMetadata&) = default;

private:
    explicit VarnMetadata(Value v) : value_(std::move(v)) {}
    Value value_{std::in_place_index<5>, uint64_t{0}};
};

}  // namespace varn
