#pragma once
// Field tables of the interface records. The generator emits one RecordInfo
// per record (its fields in declaration order, each with its JSON key, form
// and place in the struct) and one entry per event kind and call; the JSON
// writer and the debug text walk these tables, so no record has code of its
// own.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "varn/call_kind.hpp"
#include "varn/event_kind.hpp"

namespace varn {

// A 16-byte identifier (repository, branch, file, link, partition, context).
using VarnId = std::array<uint8_t, 16>;

enum class FieldType : uint8_t {
    None,
    String,       // std::string, UTF-8
    Bool,         // uint8_t written true/false
    U8,           // uint8_t written as a number (flags, small codes)
    U16,
    U32,
    U64,
    I32,
    I64,
    Id,           // VarnId, 32 hex digits
    Hash,         // varn_base::Hash, 64 hex digits
    HashPair,     // std::array<Hash, 2>, two hex texts
    Address,      // varn_base::Address, its text form
    Bytes,        // std::vector<uint8_t>, numbers 0-255
    ByteArray16,  // std::array<uint8_t, 16>, numbers 0-255
    Metadata,     // VarnMetadata
    Enum,         // a 32-bit code written by name (EnumInfo)
    Record,       // a nested record (RecordInfo)
    List,         // std::vector of `element`
};

struct EnumInfo {
    std::string_view name;
    std::span<const std::string_view> names;  // by code
    int32_t other;  // the name index written for a code outside `names`; -1: write the number
};

// A list's elements, read through the std::vector that holds them.
struct ListView {
    const void* data;
    size_t size;
    size_t stride;
};

struct RecordInfo;

struct FieldInfo {
    std::string_view key;  // JSON key and C++ member name
    FieldType type;        // for List: the element's type is `element`
    FieldType element;
    size_t offset;
    const void* info;                   // EnumInfo or RecordInfo of an Enum or Record (element)
    ListView (*list)(const void* field) noexcept;  // List only
    void* (*push)(void* field);                    // List only: appends a default element, returns it
    bool defaulted;                                // a reader leaves a missing field at its default

    const RecordInfo& record() const noexcept { return *static_cast<const RecordInfo*>(info); }
    const EnumInfo& enumeration() const noexcept { return *static_cast<const EnumInfo*>(info); }
};

struct RecordInfo {
    std::string_view name;
    std::span<const FieldInfo> fields;   // declaration order
    std::span<const uint8_t> key_order;  // field indexes with the keys in byte order
};

// One entry per event kind, indexed by its number.
struct EventKindInfo {
    std::string_view tag;
    const RecordInfo* record;
    void (*destroy)(void*) noexcept;
    void* (*clone)(const void*);
    bool (*equal)(const void*, const void*);
    void* (*create)();  // a default payload, released with `destroy`
};

// One entry per call, indexed by its number.
struct CommandKindInfo {
    std::string_view name;       // the variant name, PascalCase
    std::string_view call_name;  // "branch::push"; empty for a call without an engine entry
    const RecordInfo* record;
    void (*destroy)(void*) noexcept;
    void* (*clone)(const void*);
    bool (*equal)(const void*, const void*);
};

std::span<const EventKindInfo> event_kinds() noexcept;
std::span<const CommandKindInfo> command_kinds() noexcept;

// The kind of an exact tag ("branchPush"), the member of an exact name ("BranchPush").
std::optional<VarnEventKind> event_kind_from_tag(std::string_view tag) noexcept;
std::optional<VarnCommandKind> command_kind_from_name(std::string_view name) noexcept;

inline const EventKindInfo& kind_info(VarnEventKind kind) noexcept {
    return event_kinds()[static_cast<uint32_t>(kind)];
}
inline const CommandKindInfo& kind_info(VarnCommandKind kind) noexcept {
    return command_kinds()[static_cast<uint8_t>(kind)];
}

}  // namespace varn
