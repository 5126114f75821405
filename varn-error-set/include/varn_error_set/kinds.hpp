#pragma once
// The engine's error kinds. Each kind is a member type of its own, shared by
// every error set that lists it; all of a kind's facts (payload shape, text,
// interface code) come from the one table below.
//
// The table's order is the declaration order of `EngineError`.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "varn_base/hash.hpp"
#include "varn_error_set/error_object.hpp"

namespace varn_error_set {

// X(Name, Shape, field, display template, interface code)
// Shapes: None, Text (one owned text named `field`), Hierarchy (three node
// numbers), Address, Hash. `Internal` (shape Source, code -1) comes last.
#define VARN_ERROR_KINDS(X)                                                                                \
    X(NodeNotFound, None, _, "Node not found", 15)                                                         \
    X(LinkNotFound, None, _, "Link not found", 16)                                                         \
    X(NotFound, None, _, "Not found", 13)                                                                  \
    X(RevisionNotFound, Text, revision, "revision not found: {}", 33)                                      \
    X(WriteRequired, None, _, "Operation requires write access", 30)                                       \
    X(Oversized, Text, context, "Oversized: {}", 26)                                                       \
    X(InvalidArguments, Text, reason, "invalid arguments: {}", 1)                                          \
    X(InvalidPath, Text, path, "invalid path: {}", 31)                                                     \
    X(InvalidNodeHierarchy, Hierarchy, _, "Node {} has parent {} but was reached as a child of {}", 38)    \
    X(AddressNotFound, Address, _, "Address not found: {}", 2)                                             \
    X(Disconnected, None, _, "Disconnected from server", 6)                                                \
    X(Maintenance, None, _, "Server is in maintenance mode", 11)                                           \
    X(NoRemote, None, _, "No remote configured", 14)                                                       \
    X(NotAuthenticated, None, _, "Not authenticated", 12)                                                  \
    X(NotAuthorized, None, _, "Not authorized to access repository", 7)                                    \
    X(NotConnected, Text, reason, "Not connected to remote: {}", 17)                                       \
    X(NotSupported, Text, operation, "Operation not supported: {}", 18)                                    \
    X(PayloadNotFound, Hash, _, "Payload not found: {}", 4)                                                \
    X(SlowDown, None, _, "Store overloaded, slow down", 5)                                                 \
    X(AlreadyLinked, None, _, "Target repository is already used in a layer", 19)                          \
    X(BranchAdvanced, None, _, "Branch has been advanced by another instance, sync and re-stage to commit", 22) \
    X(BranchAlreadyExists, Text, branch, "Branch {} already exists, use switch instead", 40)               \
    X(BranchNotFound, Text, branch, "branch not found: {}", 34)                                            \
    X(Conflict, Text, path, "Unable to commit when {} is still in conflict", 23)                           \
    X(DeleteCurrent, Text, branch, "Cannot delete the current branch: {}", 43)                             \
    X(DeleteDefault, Text, branch, "Unable to delete default branch: {}", 44)                              \
    X(DeleteProtected, Text, branch, "Unable to delete a protected branch: {}", 42)                        \
    X(Divergent, None, _, "Branch history is divergent", 46)                                               \
    X(FileNotFound, Text, resource, "file not found: {}", 3)                                               \
    X(IdenticalMetadata, None, _, "New metadata was identical to original", 35)                            \
    X(LayerNotFound, None, _, "Layer not found", 20)                                                       \
    X(LinkPathNotFound, Text, path, "Link not found at path: {}", 24)                                      \
    X(LocalModifications, None, _, "Local modifications prevent synchronization", 39)                      \
    X(LockNotFound, None, _, "lock does not exist", 8)                                                     \
    X(LockNotOwned, None, _, "resource locked by somebody else", 9)                                        \
    X(MaxHistorySearchDepth, None, _, "Branch history has reached maximum search depth", 47)               \
    X(NotALayer, Text, path, "Path is not a layer: {}", 37)                                                \
    X(NotALink, Text, path, "Path is not a link: {}", 25)                                                  \
    X(NothingStaged, None, _, "Nothing staged for commit", 21)                                             \
    X(RepositoryAlreadyExists, Text, path, "Repository already exist in path {}", 41)                      \
    X(RepositoryNotFound, Text, repository, "Repository not found: {}", 45)                                \
    X(SharedStoreNotFound, Text, path, "A shared store was supposed to exist at {}", 10)                   \
    X(TokenNotFound, None, _, "No token stored", 36)                                                       \
    X(MissingIdentity, None, _,                                                                            \
      "No commit identity configured; pass --identity or set identity in .varn/config.toml", 48)

enum class Kind : uint8_t {
#define VARN_KIND_ENUM(Name, Shape, field, text, code) Name,
    VARN_ERROR_KINDS(VARN_KIND_ENUM)
#undef VARN_KIND_ENUM
    Internal,
};

inline constexpr size_t kKindCount = static_cast<size_t>(Kind::Internal) + 1;
static_assert(kKindCount == 45);

enum class PayloadShape : uint8_t { None, Text, Hierarchy, Address, Hash, Source };

struct KindInfo {
    std::string_view name;
    PayloadShape shape;
    std::string_view field;     // Text shape: the field's name
    std::string_view template_text;  // Display text, "{}" where the payload goes
    int32_t code;               // the interface code
};

namespace detail {
#define VARN_KIND_SHAPE_None PayloadShape::None
#define VARN_KIND_SHAPE_Text PayloadShape::Text
#define VARN_KIND_SHAPE_Hierarchy PayloadShape::Hierarchy
#define VARN_KIND_SHAPE_Address PayloadShape::Address
#define VARN_KIND_SHAPE_Hash PayloadShape::Hash
inline constexpr std::array<KindInfo, kKindCount> kKindInfo = {{
#define VARN_KIND_INFO(Name, Shape, field, text, code) \
    KindInfo{#Name, VARN_KIND_SHAPE_##Shape, #field, text, code},
    VARN_ERROR_KINDS(VARN_KIND_INFO)
#undef VARN_KIND_INFO
    KindInfo{"Internal", PayloadShape::Source, "source", "", -1},
}};
#undef VARN_KIND_SHAPE_None
#undef VARN_KIND_SHAPE_Text
#undef VARN_KIND_SHAPE_Hierarchy
#undef VARN_KIND_SHAPE_Address
#undef VARN_KIND_SHAPE_Hash

// One identity per kind: a kind's member type has the same identity wherever
// it is boxed.
inline constexpr std::array<char, kKindCount> kKindTags{};
}  // namespace detail

constexpr const KindInfo& kind_info(Kind k) noexcept { return detail::kKindInfo[static_cast<size_t>(k)]; }
constexpr std::string_view kind_name(Kind k) noexcept { return kind_info(k).name; }
// The interface code of a kind: the same in every set that lists it.
constexpr int32_t interface_code(Kind k) noexcept { return kind_info(k).code; }
constexpr TypeId kind_type_id(Kind k) noexcept { return TypeId{&detail::kKindTags[static_cast<size_t>(k)]}; }
// The kind whose member type has this identity, if any.
bool kind_of_type_id(TypeId id, Kind& out) noexcept;

struct NodeHierarchy {
    uint32_t node = 0;
    uint32_t expected_parent = 0;
    uint32_t actual_parent = 0;
};

// The member types. Each holds the kind's payload.
namespace kind {
#define VARN_KIND_STRUCT_None(Name, field) \
    struct Name {                          \
        static constexpr Kind kind = Kind::Name; \
    };
#define VARN_KIND_STRUCT_Text(Name, field)       \
    struct Name {                                \
        static constexpr Kind kind = Kind::Name; \
        std::string field;                       \
        std::string&& take_text() && { return std::move(field); } \
    };
#define VARN_KIND_STRUCT_Hierarchy(Name, field)  \
    struct Name {                                \
        static constexpr Kind kind = Kind::Name; \
        uint32_t node = 0;                       \
        uint32_t expected_parent = 0;            \
        uint32_t actual_parent = 0;              \
    };
#define VARN_KIND_STRUCT_Address(Name, field)    \
    struct Name {                                \
        static constexpr Kind kind = Kind::Name; \
        varn_base::Address address;              \
    };
#define VARN_KIND_STRUCT_Hash(Name, field)       \
    struct Name {                                \
        static constexpr Kind kind = Kind::Name; \
        varn_base::Hash hash;                    \
    };
#define VARN_KIND_STRUCT(Name, Shape, field, text, code) VARN_KIND_STRUCT_##Shape(Name, field)
VARN_ERROR_KINDS(VARN_KIND_STRUCT)
#undef VARN_KIND_STRUCT
#undef VARN_KIND_STRUCT_None
#undef VARN_KIND_STRUCT_Text
#undef VARN_KIND_STRUCT_Hierarchy
#undef VARN_KIND_STRUCT_Address
#undef VARN_KIND_STRUCT_Hash

// The fallback kind: a failure with no kind of its own, shown by its source.
struct Internal {
    static constexpr Kind kind = Kind::Internal;
    SharedError source;
};
}  // namespace kind

template <class K>
concept MemberType = requires {
    { K::kind } -> std::convertible_to<Kind>;
};

}  // namespace varn_error_set
