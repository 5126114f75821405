#include "varn_revision/metadata.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "varn_base/panic.hpp"
#include "varn_base/text.hpp"

namespace varn_revision {
namespace {

using varn_error_set::Location;
using varn_error_set::TracedInternal;

constexpr size_t kWalkMinimum = 20;
constexpr size_t kInitialReserve = 4000;

uint32_t read_u32(std::span<const uint8_t> b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;  // little-endian host
}

void write_u32(std::vector<uint8_t>& b, uint32_t v) {
    uint8_t raw[4];
    std::memcpy(raw, &v, 4);
    b.insert(b.end(), raw, raw + 4);
}

// One entry's place in the record. All arithmetic in 64 bits against the
// remaining length, so a hostile length can neither wrap nor read past the end.
struct Entry {
    size_t offset = 0;
    uint32_t key_len = 0;
    uint32_t value_len = 0;
    uint32_t tag = 0;
    std::span<const uint8_t> key;
    std::span<const uint8_t> value;
    size_t end() const { return offset + MetadataBlob::kEntryHeaderSize + key_len + value_len; }
};

std::optional<Entry> entry_at(std::span<const uint8_t> record, size_t off) {
    if (off > record.size() || record.size() - off < MetadataBlob::kEntryHeaderSize) return std::nullopt;
    Entry e;
    e.offset = off;
    e.key_len = read_u32(record, off);
    e.value_len = read_u32(record, off + 4);
    e.tag = read_u32(record, off + 8);
    uint64_t remaining = record.size() - off - MetadataBlob::kEntryHeaderSize;
    if (uint64_t{e.key_len} + uint64_t{e.value_len} > remaining) return std::nullopt;
    e.key = record.subspan(off + MetadataBlob::kEntryHeaderSize, e.key_len);
    e.value = record.subspan(off + MetadataBlob::kEntryHeaderSize + e.key_len, e.value_len);
    return e;
}

std::string_view as_text(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::optional<Entry> find_entry(std::span<const uint8_t> record, std::string_view key) {
    if (record.size() <= MetadataBlob::kHeaderSize) return std::nullopt;
    size_t off = MetadataBlob::kHeaderSize;
    while (off < record.size()) {
        auto e = entry_at(record, off);
        if (!e) return std::nullopt;
        if (as_text(e->key) == key) return e;
        off = e->end();
    }
    return std::nullopt;
}

template <class F>
void walk(std::span<const uint8_t> record, F&& visit) {
    if (record.size() <= kWalkMinimum) return;
    size_t off = MetadataBlob::kHeaderSize;
    for (;;) {
        auto e = entry_at(record, off);
        if (!e) return;
        visit(*e);
        off = e->end();
        if (off > record.size() || record.size() - off <= MetadataBlob::kEntryHeaderSize) return;
    }
}

MetadataError missing_key(std::source_location where = std::source_location::current()) {
    return MetadataError(varn_error_set::error(kind::FileNotFound{"metadata key"}, where));
}

MetadataError bad_header(std::source_location where = std::source_location::current()) {
    return MetadataError(TracedInternal::internal("bad metadata header", Location::from(where)));
}

MetadataError type_mismatch(std::source_location where = std::source_location::current()) {
    return MetadataError(TracedInternal::internal("metadata type mismatch", Location::from(where)));
}

bool is_utf8(std::span<const uint8_t> bytes) { return varn_base::is_valid_utf8(as_text(bytes)); }

template <size_t N>
std::array<uint8_t, N> fixed(std::span<const uint8_t> v) {
    std::array<uint8_t, N> out;
    std::memcpy(out.data(), v.data(), N);
    return out;
}

uint64_t read_u64(std::span<const uint8_t> v) {
    uint64_t x;
    std::memcpy(&x, v.data(), 8);
    return x;
}

}  // namespace

MetadataType metadata_type_from_tag(uint32_t tag) noexcept {
    if (tag >= 1 && tag <= 6) return static_cast<MetadataType>(tag);
    return MetadataType::Raw;
}

MetadataBlob MetadataBlob::new_64k_buffer() {
    MetadataBlob b;
    b.bytes_.reserve(65536);
    return b;
}

std::expected<void, MetadataError> MetadataBlob::check_header(std::span<const uint8_t> record) {
    if (record.empty()) return {};
    if (record.size() < kHeaderSize || read_u32(record, 0) != kMagic || read_u32(record, 4) != kVersion)
        return std::unexpected(bad_header());
    return {};
}

void MetadataBlob::set(std::string_view key, std::span<const uint8_t> value, MetadataType type) {
    if (key.size() > std::numeric_limits<uint32_t>::max() || value.size() > std::numeric_limits<uint32_t>::max())
        varn_base::fatal("metadata key or value of 4 GiB or more");
    if (bytes_.empty()) {
        if (bytes_.capacity() < kInitialReserve) bytes_.reserve(kInitialReserve);
        write_u32(bytes_, kMagic);
        write_u32(bytes_, kVersion);
    } else if (bytes_.size() > kHeaderSize) {
        if (auto e = find_entry(bytes_, key)) {
            if (e->value_len == value.size()) {
                if (!value.empty())
                    std::memcpy(bytes_.data() + e->offset + kEntryHeaderSize + e->key_len, value.data(), value.size());
                return;
            }
            bytes_.erase(bytes_.begin() + static_cast<ptrdiff_t>(e->offset),
                         bytes_.begin() + static_cast<ptrdiff_t>(e->end()));
        }
    }
    size_t need = kEntryHeaderSize + key.size() + value.size();
    if (bytes_.capacity() - bytes_.size() < need) bytes_.reserve(bytes_.size() + std::max(need, kInitialReserve));
    write_u32(bytes_, static_cast<uint32_t>(key.size()));
    write_u32(bytes_, static_cast<uint32_t>(value.size()));
    write_u32(bytes_, static_cast<uint32_t>(type));
    bytes_.insert(bytes_.end(), key.begin(), key.end());
    bytes_.insert(bytes_.end(), value.begin(), value.end());
}

void MetadataBlob::set_id(std::string_view key, const varn_base::AddressContext& id) {
    set(key, id.bytes, MetadataType::Context);
}
void MetadataBlob::set_hash(std::string_view key, const varn_base::Hash& hash) {
    set(key, hash.bytes, MetadataType::Hash);
}
void MetadataBlob::set_address(std::string_view key, const varn_base::Address& address) {
    auto raw = address.to_bytes();
    set(key, raw, MetadataType::Address);
}
void MetadataBlob::set_u64(std::string_view key, uint64_t value) {
    uint8_t raw[8];
    std::memcpy(raw, &value, 8);
    set(key, raw, MetadataType::Numeric);
}
void MetadataBlob::set_bool(std::string_view key, bool value) {
    uint8_t raw = value ? 1 : 0;
    set(key, std::span<const uint8_t>(&raw, 1), MetadataType::Boolean);
}
void MetadataBlob::set_bytes(std::string_view key, std::string_view value) {
    set(key, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(value.data()), value.size()),
        MetadataType::String);
}

std::expected<std::span<const uint8_t>, MetadataError> MetadataBlob::find(std::span<const uint8_t> record,
                                                                          std::string_view key) {
    auto e = find_entry(record, key);
    if (!e) return std::unexpected(missing_key());
    return e->value;
}

std::expected<std::pair<std::span<const uint8_t>, MetadataType>, MetadataError> MetadataBlob::find_typed(
    std::span<const uint8_t> record, std::string_view key) {
    auto e = find_entry(record, key);
    if (!e) return std::unexpected(missing_key());
    return std::pair{e->value, metadata_type_from_tag(e->tag)};
}

std::expected<std::string_view, MetadataError> MetadataBlob::get_string(std::span<const uint8_t> record,
                                                                        std::string_view key) {
    auto found = find(record, key);
    if (!found) return std::unexpected(std::move(found.error()));
    auto value = *found;
    if (auto bad = varn_base::utf8_error(as_text(value)))
        return std::unexpected(MetadataError(varn_error_set::foreign_error(*bad, "metadata type mismatch")));
    return as_text(value);
}

std::expected<varn_base::AddressContext, MetadataError> MetadataBlob::get_id(std::span<const uint8_t> record,
                                                                             std::string_view key) {
    auto v = find(record, key);
    if (!v) return std::unexpected(std::move(v.error()));
    if (v->size() != varn_base::AddressContext::kSize) return std::unexpected(type_mismatch());
    return varn_base::AddressContext::from_slice(*v);
}

std::expected<varn_base::Hash, MetadataError> MetadataBlob::get_hash(std::span<const uint8_t> record,
                                                                     std::string_view key) {
    auto v = find(record, key);
    if (!v) return std::unexpected(std::move(v.error()));
    if (v->size() != varn_base::Hash::kSize) return std::unexpected(type_mismatch());
    return varn_base::Hash::from_slice(*v);
}

std::expected<uint64_t, MetadataError> MetadataBlob::get_u64(std::span<const uint8_t> record, std::string_view key) {
    auto v = find(record, key);
    if (!v) return std::unexpected(std::move(v.error()));
    if (v->size() != 8) return std::unexpected(type_mismatch());
    return read_u64(*v);
}

std::expected<bool, MetadataError> MetadataBlob::get_bool(std::span<const uint8_t> record, std::string_view key) {
    auto v = find(record, key);
    if (!v) return std::unexpected(std::move(v.error()));
    if (v->size() != 1) return std::unexpected(type_mismatch());
    return (*v)[0] != 0;
}

std::expected<varn_base::Address, MetadataError> MetadataBlob::value_as_address(std::span<const uint8_t> value) {
    if (value.size() != varn_base::Address::kSize) return std::unexpected(type_mismatch());
    return varn_base::Address::from_slice(value);
}

std::expected<MetadataEventEntry, MetadataError> metadata_event_from_entry(std::string_view key,
                                                                           std::span<const uint8_t> value,
                                                                           MetadataType type) {
    MetadataEventEntry out{std::string(key), {}};
    auto need = [&](size_t n) { return value.size() == n; };
    switch (type) {
        case MetadataType::Address:
            if (!need(48)) break;
            out.value = varn_base::Address::from_slice(value);
            return out;
        case MetadataType::Boolean:
            if (!need(1)) break;
            out.value = value[0] != 0;
            return out;
        case MetadataType::Context:
            if (!need(16)) break;
            out.value = varn_base::AddressContext::from_slice(value);
            return out;
        case MetadataType::Hash:
            if (!need(32)) break;
            out.value = varn_base::Hash::from_slice(value);
            return out;
        case MetadataType::Numeric:
            if (!need(8)) break;
            out.value = read_u64(value);
            return out;
        case MetadataType::String:
            if (!is_utf8(value)) break;
            out.value = std::string(as_text(value));
            return out;
        case MetadataType::Raw:
            break;
    }
    return std::unexpected(type_mismatch());
}

void MetadataBlob::list_entries(std::span<const uint8_t> record, std::vector<MetadataEventEntry>& out) {
    walk(record, [&](const Entry& e) {
        if (!is_utf8(e.key)) return;
        auto converted = metadata_event_from_entry(as_text(e.key), e.value, metadata_type_from_tag(e.tag));
        if (converted) out.push_back(std::move(*converted));
    });
}

void MetadataBlob::for_each(std::span<const uint8_t> record, RevisionMetadata& out) {
    walk(record, [&](const Entry& e) {
        if (!is_utf8(e.key)) return;
        std::string_view key = as_text(e.key);
        auto text = [&](std::optional<std::string>& field) {
            if (is_utf8(e.value)) field = std::string(as_text(e.value));
        };
        if (key == "branch") {
            if (e.value.size() == 16) out.branch = varn_base::AddressContext::from_slice(e.value);
        } else if (key == "message") {
            out.message = is_utf8(e.value) ? std::string(as_text(e.value)) : std::string("<binary>");
        } else if (key == "timestamp") {
            if (e.value.size() == 8) out.timestamp = read_u64(e.value);
        } else if (key == "created-by") {
            text(out.created_by);
        } else if (key == "committed-by") {
            text(out.committed_by);
        } else if (key == "reviewed-by") {
            text(out.reviewed_by);
        } else if (key == "merged-by") {
            text(out.merged_by);
        } else if (key == "p4-changelist") {
            text(out.p4_changelist);
        } else if (key == "change-request") {
            text(out.change_request);
        } else if (key == "cherry-picked-from") {
            if (e.value.size() == 32) out.cherry_picked_from = varn_base::Hash::from_slice(e.value);
        } else if (key == "reverted-from") {
            if (e.value.size() == 32) out.reverted_from = varn_base::Hash::from_slice(e.value);
        }
    });
}

void MetadataBlob::collect_addresses(std::span<const uint8_t> record, std::vector<varn_base::Address>& out,
                                     uint64_t& counter) {
    walk(record, [&](const Entry& e) {
        if (e.tag != static_cast<uint32_t>(MetadataType::Address)) return;
        if (e.value.size() != varn_base::Address::kSize) {
            ++counter;
            return;
        }
        auto address = varn_base::Address::from_slice(e.value);
        if (address.hash.is_zero()) return;
        out.push_back(address);
        ++counter;
    });
}

void emit_metadata_events(std::span<const uint8_t> record, const std::function<void(MetadataEventEntry&&)>& send) {
    std::vector<MetadataEventEntry> entries;
    MetadataBlob::list_entries(record, entries);
    for (auto& e : entries) send(std::move(e));
}

namespace metadata {

std::expected<void, MetadataError> check_writable(std::span<const uint8_t> record) {
    if (record.size() > kMaxRecordSize)
        return varn_error_set::fail(kind::Oversized{fmt::format(
            "metadata record of {} bytes exceeds the {} bytes a reader accepts", record.size(), kMaxRecordSize)});
    return {};
}

std::expected<varn_base::Hash, MetadataError> write(const immutable::ContentWriter& writer, const MetadataBlob& blob,
                                                    bool local) {
    auto writable = check_writable(blob.bytes());
    if (!writable) return std::unexpected(std::move(writable.error()));
    auto stored = immutable::write_content(writer, blob.bytes(), {});
    if (!stored)
        return std::unexpected(varn_error_set::forward_error<MetadataError>(
            std::move(stored.error()), local ? "writing metadata (local)" : "writing metadata"));
    return stored->hash;
}

std::expected<MetadataBlob, MetadataError> read(const ContentReader& reader, const varn_base::Hash& hash) {
    // The zero hash names no record: it reads as the empty one, unread.
    if (hash.is_zero()) return MetadataBlob();
    VARN_TRY(content, reader(varn_base::Address::from_hash(hash), kMaxRecordSize), "reading metadata");
    MetadataBlob blob(std::move(content));
    auto header = MetadataBlob::check_header(blob.bytes());
    if (!header) return std::unexpected(std::move(header.error()));
    return blob;
}

}  // namespace metadata

}  // namespace varn_revision
