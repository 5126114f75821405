#include "varn_revision/state/store_reads.hpp"

#include <limits>

#include "varn_revision/state/legacy_name_table.hpp"

namespace varn_revision::state {

namespace {

namespace kind = varn_error_set::kind;
using varn_base::Address;
using varn_error_set::context_foreign;

constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

// Exactly N bytes, on the heap: block images are too large for the stacks
// of the runtime's workers. Another size fails as the fixed-size reads do.
template <size_t N>
struct Fixed {
    std::vector<uint8_t> bytes;
    std::span<const uint8_t, N> span() const { return std::span<const uint8_t, N>(bytes.data(), N); }
};
template <size_t N>
std::expected<Fixed<N>, StoreError> read_fixed(const ContentReader& reader, const varn_base::Hash& h) {
    Fixed<N> out{std::vector<uint8_t>(N)};
    if (auto done = immutable::detail::read_exact(reader, Address::from_hash(h), out.bytes); !done)
        return std::unexpected(std::move(done.error()));
    return out;
}

// A read of one candidate layout. `other_size` tells a piece that is there
// but of another size (the only failure that may send a loader on to the
// next layout) from a failed read: a missing piece, an overloaded store or a
// broken connection must reach the caller as they are, so that its retry
// and back-off see them.
template <size_t N>
std::expected<Fixed<N>, StoreError> read_layout(const ContentReader& reader, const varn_base::Hash& h,
                                                bool& other_size) {
    other_size = false;
    const ContentReader probe = [&](const Address& at, uint64_t max) {
        auto content = reader(at, max);
        other_size = content ? content->size() != max : content.error().template is<kind::Oversized>();
        return content;
    };
    return read_fixed<N>(probe, h);
}

EngineError node_block_failed(StoreError&& e) {
    return EngineError(varn_error_set::forward_error<EngineError>(std::move(e), "Deserialize node block failed"));
}

std::expected<std::vector<uint8_t>, StoreError> read_whole(const ContentReader& reader, const varn_base::Hash& h,
                                                           uint64_t max_size) {
    if (h.is_zero()) return std::vector<uint8_t>{};
    return reader(Address::from_hash(h), max_size);
}

}  // namespace

std::expected<DecodedStateHeader, EngineError> read_state_record(const ContentReader& reader,
                                                                 const varn_base::Hash& signature) {
    if (signature.is_zero()) return DecodedStateHeader{StateHeader::empty(), false};
    auto stored = read_fixed<StateHeader::kSize>(reader, signature);
    if (!stored) {
        StoreError& e = stored.error();
        if (e.is<kind::AddressNotFound>() || e.is<kind::PayloadNotFound>()) return varn_error_set::fail(kind::NotFound{});
        if (e.is<kind::SlowDown>()) {
            // Re-tagged by kind: the store's trace stays as it is.
            auto slow = EngineError::from_dyn(std::move(e).into_dyn());
            if (slow) return std::unexpected(std::move(*slow));
        }
        return std::unexpected(EngineError::internal("Failed to read state data"));
    }
    return decode_state_header(stored->span());
}

std::expected<TreeRecord, EngineError> read_tree_record(const ContentReader& reader, const varn_base::Hash& hash) {
    if (hash.is_zero()) return TreeRecord::empty_tree();
    VARN_TRY(stored, read_fixed<TreeRecord::kSize>(reader, hash), "Failed to deserialize tree");
    return decode_tree_record(stored.span());
}

std::expected<std::vector<uint8_t>, EngineError> read_block_list(const ContentReader& reader,
                                                                 const varn_base::Hash& hash, uint32_t block_count) {
    if (hash.is_zero()) return std::vector<uint8_t>{};
    VARN_TRY(stored, read_whole(reader, hash, kNoLimit), "Failed to deserialize node block list");
    return fit_block_list(stored, block_count);
}

std::expected<LoadedNodeBlock, EngineError> read_node_block(const ContentReader& reader, const varn_base::Hash& hash,
                                                            uint64_t block_number, const LegacyNamesSource& legacy) {
    LoadedNodeBlock out;
    if (hash.is_zero()) {
        out.data = node::NodeBlockData::new_empty(block_number);
        out.names.emplace();
        return out;
    }
    out.from_storage = true;
    bool other_size = false;
    auto current = read_layout<node::NodeBlockData::kSize>(reader, hash, other_size);
    if (current) {
        auto data = node::decode_node_block(current->span());
        if (!data) return std::unexpected(std::move(data.error()));
        out.data = std::move(*data);
        return out;
    }
    if (!other_size) return std::unexpected(node_block_failed(std::move(current.error())));
    auto inline_names = read_layout<node::InlineNameBlockData::kSize>(reader, hash, other_size);
    if (inline_names) {
        NameTable none;
        const NameTable* table = &none;
        if (node::inline_block_needs_legacy_names(inline_names->span())) {
            auto found = legacy();
            if (!found) return std::unexpected(std::move(found.error()));
            if (*found) table = *found;
        }
        if (table == &none) none = NameTable::empty();
        auto converted = node::convert_inline_names(inline_names->span(), *table);
        if (!converted) return std::unexpected(std::move(converted.error()));
        out.data = std::move(converted->data);
        out.names = std::move(converted->names);
        return out;
    }
    if (!other_size) return std::unexpected(node_block_failed(std::move(inline_names.error())));
    auto v2 = read_layout<node::V2NodeBlockData::kSize>(reader, hash, other_size);
    if (!v2) return std::unexpected(node_block_failed(std::move(v2.error())));
    out.data = node::decode_v2_node_block(v2->span());
    out.converted_v2 = true;
    return out;
}

std::expected<node::NameTable, EngineError> read_block_names(const ContentReader& reader,
                                                             const varn_base::Hash& name_table_hash) {
    // The store's kind is kept (a SlowDown must reach the caller's back-off).
    VARN_TRY(bytes, read_whole(reader, name_table_hash, node::NODE_NAME_MAX_SIZE),
             "Deserialize deprecated name table failed");
    return node::NameTable{std::move(bytes)};
}

std::expected<NameTable, NameTableError> read_legacy_name_table(const ContentReader& reader,
                                                                const varn_base::Hash& hash) {
    if (hash.is_zero()) return NameTable::empty();
    auto descriptor_bytes =
        context_foreign(read_fixed<nametable::NameTableDescriptor::kSize>(reader, hash), "deserializing name table");
    if (!descriptor_bytes) return std::unexpected(NameTableError(std::move(descriptor_bytes.error())));
    nametable::NameTableDescriptor descriptor;
    std::copy(descriptor_bytes->bytes.begin(), descriptor_bytes->bytes.end(), descriptor.bytes.begin());
    NameTable table;
    auto entries = context_foreign(read_whole(reader, descriptor.entry_buffer_hash(), nametable::kMaxEntryBufferBytes),
                                   "reading name table entry buffer");
    if (!entries) return std::unexpected(NameTableError(std::move(entries.error())));
    table.entries = std::move(*entries);
    nametable::fit_entry_buffer(table.entries);
    auto data = context_foreign(read_whole(reader, descriptor.data_buffer_hash(), nametable::kMaxDataBufferBytes),
                                "reading name table data buffer");
    if (!data) return std::unexpected(NameTableError(std::move(data.error())));
    table.data = std::move(*data);
    return table;
}

std::expected<FileMetadataBlock, EngineError> read_file_metadata_block(const ContentReader& reader,
                                                                       const varn_base::Hash& hash) {
    if (hash.is_zero()) return FileMetadataBlock::empty();
    auto current = read_fixed<FileMetadataBlock::kSize>(reader, hash);
    if (current) return decode_file_metadata_block(current->span());
    if (current.error().is<kind::Internal>()) {
        if (auto older = read_fixed<kOlderFileMetadataBlockSize>(reader, hash))
            return widen_file_metadata_block(older->span());
    }
    return std::unexpected(EngineError(
        varn_error_set::foreign_error(std::move(current.error()), "Failed to deserialize file metadata block")));
}

std::expected<std::vector<LinkEntry>, EngineError> read_link_list(const ContentReader& reader,
                                                                  const varn_base::Hash& hash) {
    auto bytes = context_foreign(read_whole(reader, hash, kNoLimit), "Failed to read state data");
    if (!bytes) return std::unexpected(EngineError(std::move(bytes.error())));
    return decode_link_list(*bytes);
}

std::expected<std::vector<uint8_t>, EngineError> read_delta_block(const ContentReader& reader,
                                                                  const varn_base::Hash& hash) {
    auto bytes = context_foreign(read_whole(reader, hash, kNoLimit), "Failed to deserialize delta block");
    if (!bytes) return std::unexpected(EngineError(std::move(bytes.error())));
    return std::move(*bytes);
}

std::expected<std::vector<LinkMergeEntry>, EngineError> read_link_merge_state(const ContentReader& reader,
                                                                              const varn_base::Hash& hash) {
    auto bytes = context_foreign(read_whole(reader, hash, kNoLimit), "Failed to read link merge state");
    if (!bytes) return std::unexpected(EngineError(std::move(bytes.error())));
    return decode_link_merge_state(*bytes);
}

}  // namespace varn_revision::state
