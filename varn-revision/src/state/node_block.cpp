#include "varn_base/text.hpp"
#include "varn_revision/state/node_block.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "varn_revision/name_hash.hpp"
#include "varn_revision/state/legacy_name_table.hpp"

namespace varn_revision::node {

namespace kind = varn_error_set::kind;

namespace {

std::string_view as_text(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

bool breaks_character_rules(std::string_view name) {
    return name == ".." || (!name.empty() && name[0] == '\0') || name.find_first_of("/\\") != std::string_view::npos;
}

std::string oversized_name_text(size_t length) {
    return fmt::format("node name is {} bytes, exceeds MAX_NODE_NAME_LEN {}", length, MAX_NODE_NAME_LEN);
}
std::string oversized_store_text(uint64_t size) {
    return fmt::format("node name store would grow to {} bytes, exceeds NODE_NAME_MAX_SIZE {}", size,
                       NODE_NAME_MAX_SIZE);
}

}  // namespace

// ---- Node ----

Node Node::decode(const uint8_t* p) noexcept {
    Node n;
    n.flags = le::load_u16(p);
    n.mode = le::load_u16(p + 2);
    n._unused = le::load_u32(p + 4);
    n.child = le::load_u32(p + 8);
    n.parent = le::load_u32(p + 12);
    n.sibling = le::load_u32(p + 16);
    n.name_offset = le::load_u32(p + 20);
    n.name_length = le::load_u32(p + 24);
    n.reserved = le::load_u32(p + 28);
    n.name_hash = le::load_u64(p + 32);
    n.size = le::load_u64(p + 40);
    n.address = le::load_address(p + 48);
    return n;
}

void Node::encode(uint8_t* p) const noexcept {
    le::store_u16(p, flags);
    le::store_u16(p + 2, mode);
    le::store_u32(p + 4, _unused);
    le::store_u32(p + 8, child);
    le::store_u32(p + 12, parent);
    le::store_u32(p + 16, sibling);
    le::store_u32(p + 20, name_offset);
    le::store_u32(p + 24, name_length);
    le::store_u32(p + 28, reserved);
    le::store_u64(p + 32, name_hash);
    le::store_u64(p + 40, size);
    le::store_address(p + 48, address);
}

std::string Node::debug_string() const {
    return fmt::format(
        "Node {{ flags: {}, mode: {}, _unused: {}, child: {}, parent: {}, sibling: {}, name_offset: {}, "
        "name_length: {}, reserved: {}, name_hash: {}, size: {}, address: {} }}",
        flags, mode, _unused, child, parent, sibling, name_offset, name_length, reserved, name_hash, size,
        address.to_text());
}

std::unique_ptr<NodeBlockData> NodeBlockData::new_empty(uint64_t block_number) {
    auto b = std::make_unique<NodeBlockData>();
    b->set_next_free_block(INVALID);
    b->set_version(1);
    if (block_number == 0) b->set_used(1);
    return b;
}

// ---- names ----

std::expected<void, NodeNameError> check_node_name(std::string_view name) {
    if (breaks_character_rules(name))
        return varn_error_set::fail(kind::InvalidArguments{fmt::format("invalid node name: {}", name)});
    if (name.size() > MAX_NODE_NAME_LEN) return varn_error_set::fail(kind::Oversized{oversized_name_text(name.size())});
    return {};
}

std::expected<std::pair<uint32_t, uint32_t>, NodeNameError> NameTable::push_name(NodeBlockData& block,
                                                                                 std::string_view name,
                                                                                 uint32_t old_offset,
                                                                                 uint32_t old_length) {
    if (auto ok = check_node_name(name); !ok) return std::unexpected(std::move(ok.error()));
    const auto length = static_cast<uint32_t>(name.size());
    if (length <= old_length && uint64_t{old_offset} + old_length < bytes.size()) {
        std::memcpy(bytes.data() + old_offset, name.data(), length);
        return std::pair{old_offset, length};
    }
    uint64_t grown = uint64_t{bytes.size()} + length;
    if (grown > NODE_NAME_MAX_SIZE) return varn_error_set::fail(kind::Oversized{oversized_store_text(grown)});
    const auto offset = static_cast<uint32_t>(bytes.size());
    bytes.insert(bytes.end(), name.begin(), name.end());
    block.set_flags(block.flags() | BlockFlags::NamesAppended);
    return std::pair{offset, length};
}

std::expected<std::string_view, NodeNameError> node_name(const NodeBlockData& block, const NameTable& names,
                                                         size_t slot) {
    Node n = block.node(slot);
    if (uint64_t{n.name_offset} + n.name_length > names.bytes.size())
        return varn_error_set::fail(kind::InvalidArguments{
            fmt::format("node name offset {} + length {} exceeds name table size {}", n.name_offset, n.name_length,
                        names.bytes.size())});
    std::string_view name = as_text(names.bytes.data() + n.name_offset, n.name_length);
    if (auto bad = varn_base::utf8_error(name)) return std::unexpected(NodeNameError(varn_error_set::foreign_error(*bad, "Node name")));
    if (breaks_character_rules(name))
        return varn_error_set::fail(kind::InvalidArguments{fmt::format("invalid node name: {}", name)});
    return name;
}

void compact_names(NodeBlockData& block, NameTable& names) {
    if ((block.flags() & 0xC) != BlockFlags::NamesAppended || names.bytes.empty()) return;
    std::vector<uint8_t> fresh;
    fresh.reserve(names.bytes.capacity());
    // `used` comes from stored bytes: never trust it past the block's end.
    const size_t used = std::min<size_t>(block.used(), kSlots);
    for (size_t s = 0; s < used; ++s) {
        Node n = block.node(s);
        if (n.flags & kDiscardedFlag) continue;
        if (uint64_t{n.name_offset} + n.name_length > names.bytes.size()) continue;
        uint32_t at = static_cast<uint32_t>(fresh.size());
        fresh.insert(fresh.end(), names.bytes.begin() + n.name_offset,
                     names.bytes.begin() + n.name_offset + n.name_length);
        n.name_offset = at;
        block.set_node(s, n);
    }
    names.bytes = std::move(fresh);
    block.set_flags((block.flags() & 0x1000B) | BlockFlags::Modified);
}

// ---- decoding and conversion ----

std::expected<std::unique_ptr<NodeBlockData>, EngineError> decode_node_block(
    std::span<const uint8_t, NodeBlockData::kSize> stored) {
    uint32_t version = le::load_u32(stored.data() + 20);
    if (version >= 2)
        return std::unexpected(EngineError::from_error(fmt::format(
            "New revision state node block format encountered, please update your wyv client: version {}", version)));
    auto b = std::make_unique<NodeBlockData>();
    std::memcpy(b->bytes.data(), stored.data(), stored.size());
    b->set_flags(b->flags() & BlockFlags::KeptOnLoad);
    return b;
}

std::unique_ptr<NodeBlockData> convert_v2(std::span<const uint8_t, V2NodeBlockData::kSize> stored) {
    auto b = std::make_unique<NodeBlockData>();
    std::memcpy(b->bytes.data(), stored.data(), 20);
    std::memcpy(b->bytes.data() + 32, stored.data() + 32, 32);
    b->set_version(1);
    for (size_t s = 0; s < kSlots; ++s) {
        const uint8_t* r = stored.data() + 128 + s * V2NodeRecord::kSize;
        const uint32_t f = le::load_u32(r);
        Node n;
        n.flags = static_cast<uint16_t>((f & 0x3) | (((f >> 15) & 1) << 3) | (((f >> 16) & 0x7FF) << 4) |
                                        (((f >> 8) & 1) << 15));
        n.mode = (f & 0x10) ? 1 : 0;
        n.child = (f & 0x1) ? 0 : le::load_u32(r + 4);
        n.parent = le::load_u32(r + 8);
        n.sibling = le::load_u32(r + 12);
        n.name_offset = le::load_u32(r + 16);
        n.name_length = le::load_u32(r + 20);
        n.name_hash = le::load_u64(r + 24);
        n.size = le::load_u64(r + 32);
        n.address = le::load_address(r + 40);
        b->set_node(s, n);
    }
    return b;
}

std::unique_ptr<NodeBlockData> decode_v2_node_block(std::span<const uint8_t, V2NodeBlockData::kSize> stored) {
    auto b = convert_v2(stored);
    b->set_flags(b->flags() & BlockFlags::KeptOnLoad);
    return b;
}

std::vector<uint8_t> encode_node_block(const NodeBlockData& block, const varn_base::Hash& name_table_hash) {
    std::vector<uint8_t> out(block.bytes.begin(), block.bytes.end());
    le::store_u32(out.data(), block.flags() & BlockFlags::KeptOnStore);
    le::store_hash(out.data() + 32, name_table_hash);
    return out;
}

bool inline_block_needs_legacy_names(std::span<const uint8_t, InlineNameBlockData::kSize> stored) noexcept {
    for (size_t i = 0; i < InlineNameBlockData::kRecords; ++i)
        if (le::load_u16(stored.data() + InlineNameBlockData::kHeaderSize + i * InlineNameRecord::kSize) &
            kExternalNameFlag)
            return true;
    return false;
}

std::expected<ConvertedBlock, EngineError> convert_inline_names(
    std::span<const uint8_t, InlineNameBlockData::kSize> stored, const state::NameTable& legacy) {
    ConvertedBlock out{std::make_unique<NodeBlockData>(), {}};
    NodeBlockData& b = *out.data;
    b.set_flags(le::load_u32(stored.data()) | BlockFlags::FromInlineNames);
    std::memcpy(b.bytes.data() + 4, stored.data() + 4, 16);
    b.set_version(1);
    std::vector<uint8_t>& names = out.names.bytes;
    names.reserve(8176);
    for (size_t s = 0; s < InlineNameBlockData::kRecords; ++s) {
        const uint8_t* r = stored.data() + InlineNameBlockData::kHeaderSize + s * InlineNameRecord::kSize;
        Node n;
        n.flags = le::load_u16(r);
        n.mode = le::load_u16(r + 2);
        n.child = le::load_u32(r + 8);
        n.parent = le::load_u32(r + 12);
        n.sibling = le::load_u32(r + 16);
        n.size = le::load_u64(r + 72);
        n.address = le::load_address(r + 80);
        std::string_view name;
        if (!(n.flags & kExternalNameFlag)) {
            const size_t length = r[63];
            // The inline field holds 43 bytes; a longer length would read
            // into the next fields, so the record is not in this layout.
            if (length > InlineNameRecord::kMaxInlineName)
                return std::unexpected(EngineError::from_error(
                    fmt::format("Inline node name length {} exceeds {} bytes in slot {}", length,
                                InlineNameRecord::kMaxInlineName, s)));
            name = as_text(r + 20, length);
            if (auto bad = varn_base::utf8_error(name))
                return std::unexpected(EngineError(varn_error_set::foreign_error(*bad, "Invalid UTF-8 string")));
        } else {
            name = nametable::lookup(legacy, le::load_u64(r + 20));
            if (name.empty()) name = nametable::lookup(legacy, le::load_u64(r + 64));
            // The legacy table is state-wide and up to 256 MiB: bound what one
            // record may pull into this block's table.
            if (name.size() > MAX_NODE_NAME_LEN)
                return varn_error_set::fail(kind::Oversized{oversized_name_text(name.size())});
        }
        if (uint64_t{names.size()} + name.size() > NODE_NAME_MAX_SIZE)
            return varn_error_set::fail(kind::Oversized{oversized_store_text(uint64_t{names.size()} + name.size())});
        n.name_offset = static_cast<uint32_t>(names.size());
        n.name_length = static_cast<uint32_t>(name.size());
        n.name_hash = node_name_hash(name);
        names.insert(names.end(), name.begin(), name.end());
        b.set_node(s, n);
    }
    b.set_flags(b.flags() & BlockFlags::KeptOnLoad);
    return out;
}

// ---- slots ----

namespace {
bool is_blank_or_released(const NodeBlockData& b, size_t slot) {
    Node n = b.node(slot);
    return (n.flags & kDiscardedFlag) || n == Node{};
}
}  // namespace

uint32_t grab_node_unused(NodeBlockData& b, uint64_t block_number) noexcept {
    uint32_t slot = INVALID;
    if (b.free_count() > 0) {
        uint32_t head = b.free_head() & 511;
        // A listed slot that is not marked released means the list is corrupt:
        // handing it out would overwrite a live node. Fall back to `used`.
        if (b.node_flags(head) & kDiscardedFlag) {
            slot = head;
            b.set_free_head(b.node(head).sibling);
            b.set_free_count(b.free_count() - 1);
        }
    }
    if (slot == INVALID) {
        uint32_t next = b.used();
        if (next > 511) return INVALID;
        // A stored `used` below the real high-water mark would hand out a live
        // slot; such a block gives no slot.
        if (!is_blank_or_released(b, next)) return INVALID;
        slot = next;
        b.set_used(next + 1);
    }
    b.set_node(slot, Node{});
    return make_id(block_number, slot);
}

void release_slot(NodeBlockData& b, uint64_t block_number, size_t slot) noexcept {
    slot &= 511;
    Node n = b.node(slot);
    // Releasing a released slot again would link the free list into a loop.
    if (n.flags & kDiscardedFlag) return;
    if (b.free_count() == 0 && b.used() == kSlots) b.set_flags(b.flags() | BlockFlags::RegainedFree);
    n.child = 0;
    n.address = {};
    n.flags = kDiscardedFlag;
    n.sibling = b.free_count() > 0 ? b.free_head() : INVALID;
    b.set_node(slot, n);
    b.set_free_head(static_cast<uint32_t>(slot));
    b.set_free_count(b.free_count() + 1);
    b.set_flags(b.flags() | BlockFlags::SlotReleased);
    const bool emptied = block_number == 0 ? b.used() - 1 == b.free_count() : b.used() == b.free_count();
    if (emptied) {
        b.set_free_head(0);
        b.set_free_count(0);
        b.set_used(block_number == 0 ? 1 : 0);
    }
}

std::vector<uint32_t> free_list_slots(const NodeBlockData& b) {
    std::vector<uint32_t> out;
    const size_t links = std::min<size_t>(b.free_count(), kSlots);
    uint32_t at = b.free_head();
    for (size_t i = 0; i < links && at != INVALID; ++i) {
        uint32_t slot = at & 511;
        if (!(b.node_flags(slot) & kDiscardedFlag)) break;
        out.push_back(slot);
        at = b.node(slot).sibling;
    }
    return out;
}

// ---- walks ----

std::expected<void, EngineError> check_parent(const Node& child, uint32_t child_id, uint32_t expected_parent,
                                              ChildWalkCheck& check) {
    if (child.parent != expected_parent)
        return varn_error_set::fail(kind::InvalidNodeHierarchy{child_id, expected_parent, child.parent});
    if (check.revisits(child_id))
        return varn_error_set::fail(kind::InvalidNodeHierarchy{child_id, check.directory, child_id});
    return {};
}

}  // namespace varn_revision::node
