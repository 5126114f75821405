#include "varn_storage/fragment_list.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace varn_storage {

using varn_base::Bytes;

void write_list_entry(std::span<uint8_t> list, size_t index, const varn_base::Hash& hash, uint64_t offset_content) {
    uint8_t* at = list.data() + index * FRAGMENT_LIST_ENTRY_SIZE;
    std::memcpy(at, hash.bytes.data(), 32);
    std::memcpy(at + 32, &offset_content, 8);
}

ListCursor::ListCursor(std::span<const uint8_t> payload, uint64_t start, uint64_t end, uint32_t depth,
                       uint32_t max_depth) noexcept
    : view_(payload), end_(end) {
    broken_ = depth >= max_depth || view_.empty() || view_.offset_content(0) != start || start >= end;
}

std::optional<LeafSpan> ListCursor::next() noexcept {
    if (broken_ || at_ >= view_.size()) return std::nullopt;
    const uint64_t from = view_.offset_content(at_);
    const uint64_t to = at_ + 1 < view_.size() ? view_.offset_content(at_ + 1) : end_;
    if (to <= from || to > end_) {
        broken_ = true;
        return std::nullopt;
    }
    return LeafSpan{view_.hash(at_++), from, to};
}

std::optional<std::vector<LeafSpan>> list_spans(std::span<const uint8_t> payload, uint64_t start, uint64_t end,
                                                uint32_t depth, uint32_t max_depth) {
    ListCursor list(payload, start, end, depth, max_depth);
    std::vector<LeafSpan> out;
    out.reserve(list.size());
    while (auto span = list.next()) out.push_back(*span);
    if (list.broken()) return std::nullopt;
    return out;
}

std::vector<uint8_t> encode_list(std::span<const FragmentListEntry> entries) {
    std::vector<uint8_t> out(entries.size() * FRAGMENT_LIST_ENTRY_SIZE);
    for (size_t i = 0; i < entries.size(); ++i) write_list_entry(out, i, entries[i].hash, entries[i].offset_content);
    return out;
}

Fragment list_header(uint64_t list_bytes, uint64_t covered, uint32_t option_flags) noexcept {
    return Fragment{(option_flags & (FRAGMENT_FLAG_REVISION_DATA | FRAGMENT_FLAG_HISTORY_CACHE)) | FRAGMENT_FLAG_LIST,
                    static_cast<uint32_t>(list_bytes), covered};
}

std::vector<ListFragment> lay_out_list(Bytes list, uint64_t covered, varn_base::AddressContext context,
                                       uint32_t option_flags) {
    std::vector<ListFragment> out;
    for (;;) {
        if (list.size() <= FRAGMENT_SIZE_THRESHOLD) {
            varn_base::Address a{varn_base::Hash::of(list.span()), context};
            out.push_back({a, list_header(list.size(), covered, option_flags), std::move(list)});
            return out;
        }
        FragmentListView view(list.span());
        const uint64_t base = view.offset_content(0);
        const uint64_t end = base + covered;
        const size_t pieces = (list.size() + FRAGMENT_LIST_PIECE_BYTES - 1) / FRAGMENT_LIST_PIECE_BYTES;
        std::vector<uint8_t> parent(pieces * FRAGMENT_LIST_ENTRY_SIZE);
        for (size_t p = 0; p < pieces; ++p) {
            const size_t from = p * FRAGMENT_LIST_PIECE_BYTES;
            Bytes piece = list.slice(from, std::min(FRAGMENT_LIST_PIECE_BYTES, list.size() - from));
            const uint64_t first = view.offset_content(p * FRAGMENT_LIST_MAX_ENTRIES);
            const uint64_t next = p + 1 < pieces ? view.offset_content((p + 1) * FRAGMENT_LIST_MAX_ENTRIES) : end;
            varn_base::Address a{varn_base::Hash::of(piece.span()), context};
            out.push_back({a, list_header(piece.size(), next - first, option_flags), std::move(piece)});
            write_list_entry(parent, p, a.hash, first);
        }
        list = Bytes::from_vector(std::move(parent));
    }
}

namespace defragment {

varn_base::Task<std::expected<void, FragmentError>> queue_list_chunks(FragmentListView entries,
                                                                      varn_base::sync::mpsc::Sender<ChunkJob>& queue,
                                                                      uint64_t total_content_size,
                                                                      uint64_t base_offset,
                                                                      varn_base::AddressContext context) {
    uint64_t end = 0;
    if (__builtin_add_overflow(base_offset, total_content_size, &end))
        co_return std::unexpected(FragmentError::internal("fragment list base_offset + total_content_size overflows u64"));
    const size_t count = entries.size();
    for (size_t i = 0; i < count; ++i) {
        const uint64_t start = entries.offset_content(i);
        const uint64_t next = i + 1 < count ? entries.offset_content(i + 1) : end;
        if (next < start)
            co_return std::unexpected(FragmentError::internal(
                "fragment list offset_content is not strictly increasing inside content window"));
        const uint64_t size = next - start;
        if (size > FRAGMENT_SIZE_THRESHOLD)
            co_return std::unexpected(FragmentError::from_error(fmt::format(
                "fragment list chunk size {} exceeds FRAGMENT_SIZE_THRESHOLD {}", size, FRAGMENT_SIZE_THRESHOLD)));
        if (size == 0) co_return std::unexpected(FragmentError::internal("fragment list chunk has zero size"));
        auto send = queue.send(ChunkJob{{entries.hash(i), context}, start, size});
        auto sent = co_await send;
        if (!sent) co_return {};  // the consumer stopped: nothing more to load
    }
    co_return {};
}

}  // namespace defragment
}  // namespace varn_storage
