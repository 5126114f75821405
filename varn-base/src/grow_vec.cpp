#include "varn_base/grow_vec.hpp"

#include <fmt/format.h>

#include "varn_base/panic.hpp"

namespace varn_base::grow_vec_detail {

void chunk_alloc_failed() noexcept { fatal("Unable to allocate memory for heap boxed item"); }

void insert_past_len(std::size_t index, std::size_t len) noexcept {
    fatal(fmt::format("insertion index (is {}) should be <= len (is {})", index, len));
}

void handle_out_of_range(std::uint32_t handle, std::size_t chunk, std::size_t chunks) noexcept {
    fatal(fmt::format("index out of range: handle {} lies in chunk {}, but the vector has {} chunks", handle, chunk,
                      chunks));
}

}  // namespace varn_base::grow_vec_detail
