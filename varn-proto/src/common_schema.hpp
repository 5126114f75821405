#pragma once
// Schemas of the shared records, for every file that nests them.
#include "schema.hpp"
#include "varn_proto/common.hpp"

namespace varn_proto {
namespace detail {

template <>
struct Schema<Address> {
    static constexpr std::string_view name = "Address";
    static constexpr auto fields =
        std::make_tuple(field<1>("hash", &Address::hash), field<2>("context", &Address::context));
};

template <>
struct Schema<Fragment> {
    static constexpr std::string_view name = "Fragment";
    static constexpr auto fields =
        std::make_tuple(field<1>("flags", &Fragment::flags), field<2>("size_payload", &Fragment::size_payload),
                        field<3>("size_content", &Fragment::size_content));
};

template <>
struct Schema<Timestamp> {
    static constexpr std::string_view name = "Timestamp";
    static constexpr auto fields =
        std::make_tuple(field<1>("seconds", &Timestamp::seconds), field<2>("nanos", &Timestamp::nanos));
};

template <>
struct Schema<Any> {
    static constexpr std::string_view name = "Any";
    static constexpr auto fields =
        std::make_tuple(field<1>("type_url", &Any::type_url), field<2>("value", &Any::value));
};

template <>
struct Schema<Resource> {
    static constexpr std::string_view name = "Resource";
    static constexpr auto fields =
        std::make_tuple(field<1>("branch", &Resource::branch), field<2>("hash", &Resource::hash),
                        field<3>("description", &Resource::description));
};

template <>
struct Schema<IdRequest> {
    static constexpr std::string_view name = "IdRequest";
    static constexpr auto fields = std::make_tuple(field<1>("id", &IdRequest::id));
};

template <>
struct Schema<IdOrNameQuery> {
    static constexpr std::string_view name = "IdOrNameQuery";
    static constexpr std::string_view members[] = {"Id", "Name"};
    static constexpr auto fields = std::make_tuple(oneof<1>("query", &IdOrNameQuery::query, members));
};

template <>
struct Schema<MetadataSetRequest> {
    static constexpr std::string_view name = "MetadataSetRequest";
    static constexpr auto fields = std::make_tuple(field<1>("id", &MetadataSetRequest::id),
                                                   field<2>("first_hash", &MetadataSetRequest::first_hash),
                                                   field<3>("second_hash", &MetadataSetRequest::second_hash));
};

}  // namespace detail
}  // namespace varn_proto
