#pragma once
// GrowVec<T, N>: a growable array of plain-data elements kept in fixed-size
// chunks of N elements, addressed by 32-bit handles (an element's index).
//
//  - Appending never moves stored elements: the array grows one zero-filled
//    chunk at a time, taken from the engine heap (allocator::heap()).
//  - A handle is 4 bytes, so a sorted index can be a GrowVec of handles into
//    a GrowVec of entries, written to disk as it is.
//  - It reads itself from and writes itself to a file as the plain bytes of
//    its elements (integers little-endian, as stored).
//
// No lock of its own: its owner guards it. A failed chunk allocation, an
// insertion past the length and a handle whose chunk does not exist are
// programming or resource errors and stop the process with a message; only
// the file operations return errors.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

#include "varn_base/allocator.hpp"
#include "varn_base/fs/whole_io.hpp"
#include "varn_base/io_error.hpp"

namespace varn_base {

namespace grow_vec_detail {
[[noreturn]] void chunk_alloc_failed() noexcept;
[[noreturn]] void insert_past_len(std::size_t index, std::size_t len) noexcept;
[[noreturn]] void handle_out_of_range(std::uint32_t handle, std::size_t chunk, std::size_t chunks) noexcept;
}  // namespace grow_vec_detail

template <class T, std::size_t N>
class GrowVec {
    static_assert(std::is_trivially_copyable_v<T>, "GrowVec holds plain data only");
    static_assert(N > 0 && std::has_single_bit(N), "chunk length must be a power of two");

    template <bool Const>
    class Iter {
        using Owner = std::conditional_t<Const, const GrowVec, GrowVec>;

    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using reference = std::conditional_t<Const, const T&, T&>;
        using pointer = std::conditional_t<Const, const T*, T*>;

        Iter() noexcept = default;
        Iter(Owner* owner, std::size_t index) noexcept : owner_(owner), index_(index) {}
        reference operator*() const noexcept { return owner_->chunks_[index_ / N][index_ % N]; }
        pointer operator->() const noexcept { return &**this; }
        Iter& operator++() noexcept {
            ++index_;
            return *this;
        }
        Iter operator++(int) noexcept {
            Iter old = *this;
            ++index_;
            return old;
        }
        friend bool operator==(const Iter& a, const Iter& b) noexcept { return a.index_ == b.index_; }

    private:
        Owner* owner_ = nullptr;
        std::size_t index_ = 0;
    };

public:
    using Handle = std::uint32_t;
    using value_type = T;
    using iterator = Iter<false>;
    using const_iterator = Iter<true>;

    static constexpr std::size_t kChunkLen = N;
    // Every chunk is one block of this layout from the engine heap.
    static constexpr allocator::Layout kChunkLayout{N * sizeof(T), alignof(T)};

    GrowVec() noexcept = default;
    ~GrowVec() { release(); }

    GrowVec(GrowVec&& other) noexcept
        : chunks_(std::exchange(other.chunks_, {})), last_(std::exchange(other.last_, 0)) {}
    GrowVec& operator=(GrowVec&& other) noexcept {
        if (this != &other) {
            release();
            chunks_ = std::exchange(other.chunks_, {});
            last_ = std::exchange(other.last_, 0);
        }
        return *this;
    }
    GrowVec(const GrowVec&) = delete;
    GrowVec& operator=(const GrowVec&) = delete;

    std::size_t len() const noexcept { return chunks_.empty() ? 0 : chunks_.size() * N + last_ - N; }
    bool empty() const noexcept { return chunks_.empty(); }
    std::size_t chunk_count() const noexcept { return chunks_.size(); }
    // Elements used in the last chunk: 0 without chunks, else 1 to N.
    std::size_t last() const noexcept { return last_; }

    void push(const T& value) {
        if (chunks_.empty() || last_ == N) {
            T* chunk = append_chunk();
            chunk[0] = value;
            last_ = 1;
        } else {
            chunks_.back()[last_++] = value;
        }
    }

    // Puts `value` at `index`; the elements from there on move up by one.
    void insert(std::size_t index, const T& value) {
        const std::size_t n = len();
        if (index > n) grow_vec_detail::insert_past_len(index, n);
        push(value);
        if (index == n) return;
        const std::size_t first = index / N;
        const std::size_t slot = index % N;
        // Whole chunks move, slots past the length of the last one included;
        // those hold no elements and are never read as such.
        T* chunk = chunks_[first];
        T carry = chunk[N - 1];
        std::memmove(chunk + slot + 1, chunk + slot, (N - 1 - slot) * sizeof(T));
        chunk[slot] = value;
        for (std::size_t c = first + 1; c < chunks_.size(); ++c) {
            chunk = chunks_[c];
            const T out = chunk[N - 1];
            std::memmove(chunk + 1, chunk, (N - 1) * sizeof(T));
            chunk[0] = carry;
            carry = out;
        }
    }

    // The element of a handle, in place. Only the handle's chunk is checked:
    // the caller keeps handles below the length. A handle past the last chunk
    // stops the process rather than touch memory the vector does not own.
    T& get(Handle handle) { return *slot_of(handle); }
    const T& get(Handle handle) const { return *slot_of(handle); }

    iterator begin() noexcept { return iterator(this, 0); }
    iterator end() noexcept { return iterator(this, len()); }
    const_iterator begin() const noexcept { return const_iterator(this, 0); }
    const_iterator end() const noexcept { return const_iterator(this, len()); }
    // The elements in index order.
    const GrowVec& iter() const noexcept { return *this; }

    std::vector<T> to_vec() const {
        std::vector<T> out(len());
        T* dst = out.data();
        for (std::size_t c = 0; c < chunks_.size(); ++c) {
            const std::size_t count = c + 1 == chunks_.size() ? last_ : N;
            std::memcpy(dst, chunks_[c], count * sizeof(T));
            dst += count;
        }
        return out;
    }

    // Writes the elements' bytes in index order to the open file `fd`.
    std::expected<void, IoError> write_to(int fd) const {
        for (std::size_t c = 0; c < chunks_.size(); ++c) {
            const std::size_t count = c + 1 == chunks_.size() ? last_ : N;
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(chunks_[c]);
            if (auto r = ::varn_base::fs::write_all(fd, {bytes, count * sizeof(T)}); !r) return r;
        }
        return {};
    }

    // Reads `count` elements from the open file `fd`. On failure nothing of
    // the new vector remains; the file is left where the failed read left it.
    static std::expected<GrowVec, IoError> read_from(int fd, std::size_t count) {
        GrowVec v;
        while (count > 0) {
            const std::size_t take = count < N ? count : N;
            T* chunk = v.append_chunk();
            if (auto r = ::varn_base::fs::read_exact(fd, {reinterpret_cast<std::uint8_t*>(chunk), take * sizeof(T)}); !r)
                return std::unexpected(std::move(r.error()));
            v.last_ = take;
            count -= take;
        }
        return v;
    }

private:
    T* slot_of(Handle handle) const {
        const std::size_t chunk = handle / N;
        if (chunk >= chunks_.size()) grow_vec_detail::handle_out_of_range(handle, chunk, chunks_.size());
        return chunks_[chunk] + handle % N;
    }

    // A zero-filled chunk at the end of the list; `last_` is the caller's.
    T* append_chunk() {
        chunks_.push_back(nullptr);  // list growth first: a chunk is never held outside it
        void* block = allocator::heap().alloc_zeroed(kChunkLayout);
        if (block == nullptr) grow_vec_detail::chunk_alloc_failed();
        chunks_.back() = static_cast<T*>(block);
        return chunks_.back();
    }

    void release() noexcept {
        const allocator::Allocator heap = allocator::heap();
        for (T* chunk : chunks_) heap.dealloc(chunk, kChunkLayout);
        chunks_ = {};
        last_ = 0;
    }

    std::vector<T*> chunks_;
    std::size_t last_ = 0;
};

}  // namespace varn_base
