#pragma once
// Fragment lists: the payload of a fragment that names the fragments of a
// longer content in content order. A packed array of 40-byte entries (no
// header, count or trailer): the child's 32-byte hash, then the absolute
// content offset where its coverage begins (u64 little-endian). The child's
// address is that hash with the list's own context. A list longer than one
// fragment is cut into pieces of 6,553 entries under a parent list, and so
// on up to a single top list, whose address is the content's address.
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "varn_base/bytes.hpp"
#include "varn_base/channel.hpp"
#include "varn_base/hash.hpp"
#include "varn_base/task.hpp"
#include "varn_storage/error.hpp"
#include "varn_storage/fragment_header.hpp"

namespace varn_storage {

inline constexpr size_t FRAGMENT_LIST_ENTRY_SIZE = 40;
inline constexpr size_t FRAGMENT_LIST_MAX_ENTRIES = FRAGMENT_SIZE_THRESHOLD / FRAGMENT_LIST_ENTRY_SIZE;  // 6,553
inline constexpr size_t FRAGMENT_LIST_PIECE_BYTES = FRAGMENT_LIST_MAX_ENTRIES * FRAGMENT_LIST_ENTRY_SIZE;  // 262,120

struct FragmentListEntry {
    varn_base::Hash hash;
    uint64_t offset_content = 0;
    friend bool operator==(const FragmentListEntry&, const FragmentListEntry&) = default;
};

// Writes entry `index` of a list buffer of at least (index + 1) * 40 bytes.
void write_list_entry(std::span<uint8_t> list, size_t index, const varn_base::Hash& hash, uint64_t offset_content);
std::vector<uint8_t> encode_list(std::span<const FragmentListEntry> entries);

// The entries of a list payload, read in place; trailing bytes that make no
// whole entry are ignored.
class FragmentListView {
public:
    FragmentListView() = default;
    explicit FragmentListView(std::span<const uint8_t> payload) noexcept : bytes_(payload) {}
    size_t size() const noexcept { return bytes_.size() / FRAGMENT_LIST_ENTRY_SIZE; }
    bool empty() const noexcept { return size() == 0; }
    varn_base::Hash hash(size_t i) const noexcept { return varn_base::Hash::from_slice(bytes_.subspan(i * 40, 32)); }
    uint64_t offset_content(size_t i) const noexcept {
        uint64_t v = 0;  // little-endian on the wire and on this platform
        std::memcpy(&v, bytes_.data() + i * FRAGMENT_LIST_ENTRY_SIZE + 32, sizeof v);
        return v;
    }
    FragmentListEntry operator[](size_t i) const noexcept { return {hash(i), offset_content(i)}; }

private:
    std::span<const uint8_t> bytes_;
};

// How deep fragment lists may nest below a content's top list. A list of
// lists covers 6,553 times more than its children, so real content never
// comes near it; deeper trees are refused as malformed.
inline constexpr uint32_t kMaxListDepth = 17;

// One entry of a list with the content range it covers, [start, end).
struct LeafSpan {
    varn_base::Hash hash;
    uint64_t start = 0;
    uint64_t end = 0;
    friend bool operator==(const LeafSpan&, const LeafSpan&) = default;
};

// The one walker of a list fragment's entries, for every reader that trusts
// a stored list only as far as it keeps the rules: the list sits at nesting
// `depth` below the top (below `max_depth`), has entries, its first entry
// starts at `start` (the parent's span), its offsets strictly increase, and
// every entry's range [offset, next offset) lies inside [start, end), the
// last one ending at `end`. Trailing bytes that make no whole entry are
// never read.
//
//     ListCursor list(payload, start, end, depth);
//     while (auto span = list.next()) use(*span);
//     if (list.broken()) refuse();
class ListCursor {
public:
    ListCursor(std::span<const uint8_t> payload, uint64_t start, uint64_t end, uint32_t depth,
               uint32_t max_depth = kMaxListDepth) noexcept;

    // The next entry, or nullopt at the end of the list or at the first
    // broken rule (then broken() is true and every later call is nullopt).
    std::optional<LeafSpan> next() noexcept;
    bool broken() const noexcept { return broken_; }
    size_t size() const noexcept { return view_.size(); }

private:
    FragmentListView view_;
    uint64_t end_ = 0;
    size_t at_ = 0;
    bool broken_ = false;
};

// The whole list as spans, or nullopt when it breaks a rule of ListCursor.
std::optional<std::vector<LeafSpan>> list_spans(std::span<const uint8_t> payload, uint64_t start, uint64_t end,
                                                uint32_t depth, uint32_t max_depth = kMaxListDepth);

// The header of a list fragment: bit 0 plus the write's option bits 16 and 17.
Fragment list_header(uint64_t list_bytes, uint64_t covered, uint32_t option_flags) noexcept;

// One list fragment to store.
struct ListFragment {
    varn_base::Address address;
    Fragment fragment;
    varn_base::Bytes payload;
};
// Every list fragment that describes content of `covered` bytes whose chunk
// list is `list`, in the order they are stored: a list of at most 6,553
// entries is one fragment; a longer one becomes its pieces (each covering
// from its first entry's offset to the next piece's, the last to the end of
// the window) followed by the fragments of the parent list naming them. The
// last element is the top list: its address is the content's address.
std::vector<ListFragment> lay_out_list(varn_base::Bytes list, uint64_t covered, varn_base::AddressContext context,
                                       uint32_t option_flags);

namespace defragment {

// One chunk of a leaf-level list to load.
struct ChunkJob {
    varn_base::Address address;
    uint64_t offset_content = 0;
    uint64_t size = 0;
    friend bool operator==(const ChunkJob&, const ChunkJob&) = default;
};

// Checks a leaf-level list against its window [base_offset, base_offset +
// total_content_size) entry by entry and queues one job per entry, waiting
// while the queue is full. A check that fails leaves the jobs before it
// queued. A queue whose receiver is gone ends the walk with success.
varn_base::Task<std::expected<void, FragmentError>> queue_list_chunks(
    FragmentListView entries, varn_base::sync::mpsc::Sender<ChunkJob>& queue, uint64_t total_content_size,
    uint64_t base_offset, varn_base::AddressContext context);

}  // namespace defragment
}  // namespace varn_storage
