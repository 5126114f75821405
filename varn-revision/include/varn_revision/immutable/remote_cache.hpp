#pragma once
// Copies content a revision state points to from the remote into the local
// immutable store, so that later reads are local: from a set of root
// addresses, the local store is asked which are missing, the missing
// fragments are fetched from the remote and stored locally, and fragment
// lists are followed to their members, pass after pass, until nothing new
// turns up. Best effort: a remote that cannot be reached, a failed query,
// fetch or store is skipped, never reported.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "varn_base/hash.hpp"
#include "varn_base/task.hpp"
#include "varn_revision/error.hpp"
#include "varn_revision/state/state.hpp"
#include "varn_storage/write.hpp"

namespace varn_revision::immutable {

struct RemoteCacheTarget {
    varn_storage::write::Store store;
    varn_storage::write::Partition partition{};
    // Connects to the remote's storage sessions; none, or a null remote,
    // means the remote cannot be reached and nothing is cached.
    std::function<varn_base::Task<std::optional<varn_storage::write::Remote>>()> connect;
};

struct RemoteCacheCounts {
    uint64_t requested = 0;  // addresses found missing locally and asked of the remote
    uint64_t examined = 0;   // addresses looked up, over all passes
    friend bool operator==(const RemoteCacheCounts&, const RemoteCacheCounts&) = default;
};

// At most this many addresses per local query, and this many fetches and
// stores in flight.
inline constexpr size_t kCacheQueryBatch = 100;
inline constexpr size_t kCacheTasksInFlight = 1000;

// The caching passes from `roots` (repeats and a zero hash dropped). A list
// member's address is its hash with the context of the list it came from.
varn_base::Task<RemoteCacheCounts> cache_addresses(std::vector<varn_base::Address> roots, RemoteCacheTarget target);

// The state's roots (zero context): the node block list, the revision
// metadata, the link list, the delta block and the file metadata block list.
// Fails only when the tree record cannot be read.
varn_base::Task<std::expected<RemoteCacheCounts, EngineError>> cache_from_remote(state::StateHandle state,
                                                                                  state::ContentReader reader,
                                                                                  RemoteCacheTarget target);

}  // namespace varn_revision::immutable
