#pragma once
// Metadata records: the small typed key/value record that revisions,
// branches, instances and repositories carry. Layout, little-endian, no
// padding:
//
//   u32 magic 0x6D657461 ("atem" on disk), u32 version 1,
//   then entries back to back: u32 key length K, u32 value length V,
//   u32 type tag, K key bytes, V value bytes.
//
// No count, no end marker: the record ends where its content ends. The empty
// record is valid and has no header. Lookups take a view of the bytes; the
// setters change an owned buffer. Records are scanned linearly.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "varn_base/hash.hpp"
#include "varn_revision/error.hpp"
#include "varn_revision/immutable/record.hpp"

namespace varn_revision {

enum class MetadataType : uint8_t {
    Address = 1,
    Boolean = 2,
    Context = 3,
    Hash = 4,
    Numeric = 5,
    String = 6,
    Raw = 255,
};

// A stored tag as readers see it: 1 to 6 as they are, anything else Raw.
MetadataType metadata_type_from_tag(uint32_t tag) noexcept;

// The typed value of one entry as the call interface shows it.
using MetadataValue =
    std::variant<varn_base::Address, bool, varn_base::AddressContext, varn_base::Hash, uint64_t, std::string>;

// One listed entry. Stands in for the interface's metadata event record until
// the event types exist; it carries the same key and typed value.
struct MetadataEventEntry {
    std::string key;
    MetadataValue value;
    friend bool operator==(const MetadataEventEntry&, const MetadataEventEntry&) = default;
};

// A revision's metadata as a record.
struct RevisionMetadata {
    std::string message;
    uint64_t timestamp = 0;
    varn_base::AddressContext branch;
    std::optional<std::string> created_by;
    std::optional<std::string> committed_by;
    std::optional<std::string> reviewed_by;
    std::optional<std::string> merged_by;
    std::optional<std::string> p4_changelist;
    std::optional<std::string> change_request;
    varn_base::Hash cherry_picked_from;
    varn_base::Hash reverted_from;
};

class MetadataBlob {
public:
    static constexpr uint32_t kMagic = 0x6D657461;
    static constexpr uint32_t kVersion = 1;
    static constexpr size_t kHeaderSize = 8;
    static constexpr size_t kEntryHeaderSize = 12;

    MetadataBlob() = default;
    explicit MetadataBlob(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    // An empty record with 65,536 bytes reserved.
    static MetadataBlob new_64k_buffer();

    std::span<const uint8_t> bytes() const noexcept { return bytes_; }
    std::vector<uint8_t> take_bytes() && { return std::move(bytes_); }
    size_t size() const noexcept { return bytes_.size(); }
    size_t capacity() const noexcept { return bytes_.capacity(); }

    // The empty record passes; otherwise at least 8 bytes, the magic and version 1.
    static std::expected<void, MetadataError> check_header(std::span<const uint8_t> record);

    // Replaces the first entry with `key` in place when the value keeps its
    // length (the stored tag stays), else moves it to the end. Never fails;
    // the record's size is checked when it is written (`metadata::check_writable`).
    void set(std::string_view key, std::span<const uint8_t> value, MetadataType type);
    void set_branch(const varn_base::AddressContext& id) { set_id("branch", id); }
    void set_id(std::string_view key, const varn_base::AddressContext& id);
    void set_hash(std::string_view key, const varn_base::Hash& hash);
    void set_address(std::string_view key, const varn_base::Address& address);
    void set_u64(std::string_view key, uint64_t value);
    void set_bool(std::string_view key, bool value);
    void set_bytes(std::string_view key, std::string_view value);
    void set_bytes(std::string_view key, std::span<const uint8_t> value) { set(key, value, MetadataType::String); }

    // Lookups: the first entry with the key. Missing: `FileNotFound`
    // "metadata key"; a value of another length (the stored tag is not
    // looked at): `Internal` "metadata type mismatch".
    static std::expected<std::span<const uint8_t>, MetadataError> find(std::span<const uint8_t> record,
                                                                       std::string_view key);
    static std::expected<std::span<const uint8_t>, MetadataError> get_str(std::span<const uint8_t> record,
                                                                          std::string_view key) {
        return find(record, key);
    }
    static std::expected<std::pair<std::span<const uint8_t>, MetadataType>, MetadataError> find_typed(
        std::span<const uint8_t> record, std::string_view key);
    static std::expected<std::string_view, MetadataError> get_string(std::span<const uint8_t> record,
                                                                     std::string_view key);
    static std::expected<varn_base::AddressContext, MetadataError> get_branch(std::span<const uint8_t> record) {
        return get_id(record, "branch");
    }
    static std::expected<varn_base::AddressContext, MetadataError> get_id(std::span<const uint8_t> record,
                                                                          std::string_view key);
    static std::expected<varn_base::Hash, MetadataError> get_hash(std::span<const uint8_t> record,
                                                                  std::string_view key);
    static std::expected<uint64_t, MetadataError> get_u64(std::span<const uint8_t> record, std::string_view key);
    static std::expected<uint64_t, MetadataError> get_timestamp(std::span<const uint8_t> record) {
        return get_u64(record, "timestamp");
    }
    static std::expected<bool, MetadataError> get_bool(std::span<const uint8_t> record, std::string_view key);
    static std::expected<varn_base::Address, MetadataError> value_as_address(std::span<const uint8_t> value);

    // Walks (records of 20 bytes or less hold nothing to walk; an entry
    // reaching past the end ends the walk).
    static void list_entries(std::span<const uint8_t> record, std::vector<MetadataEventEntry>& out);
    static void for_each(std::span<const uint8_t> record, RevisionMetadata& out);
    static void collect_addresses(std::span<const uint8_t> record, std::vector<varn_base::Address>& out,
                                  uint64_t& counter);

private:
    std::vector<uint8_t> bytes_;
};

// One entry's key, value and tag as the interface's typed value; `Internal`
// "metadata type mismatch" when the value does not fit its tag, a `String`
// is not UTF-8 or the tag is `Raw`.
std::expected<MetadataEventEntry, MetadataError> metadata_event_from_entry(std::string_view key,
                                                                           std::span<const uint8_t> value,
                                                                           MetadataType type);

// Sends every listable entry of the record, in stored order, through `send`
// (the running call's event sender; its outcome is not looked at).
void emit_metadata_events(std::span<const uint8_t> record, const std::function<void(MetadataEventEntry&&)>& send);

namespace metadata {

// The largest record a reader accepts; writers refuse anything larger.
inline constexpr uint64_t kMaxRecordSize = 1048576;

// `Oversized` when the record could never be read back.
std::expected<void, MetadataError> check_writable(std::span<const uint8_t> record);

// Reads content whole from the immutable store, up to a maximum size. Until
// the repository context exists, callers pass the store read in.
using ContentReader =
    std::function<std::expected<std::vector<uint8_t>, StoreError>(const varn_base::Address&, uint64_t max_size)>;

// Stores the record whole under {hash of its bytes, zero context} and answers
// the hash; refuses a record above `kMaxRecordSize` before writing anything.
// `local` names a write to the local store only.
std::expected<varn_base::Hash, MetadataError> write(const immutable::ContentWriter& writer, const MetadataBlob& blob,
                                                    bool local = false);

// The record stored under {hash, zero context}, its header checked; the
// zero hash is the empty record (the store is not asked).
std::expected<MetadataBlob, MetadataError> read(const ContentReader& reader, const varn_base::Hash& hash);

}  // namespace metadata

}  // namespace varn_revision
