#pragma once
// The storage layer's context messages: each names the operation that failed
// when a failure climbs from one layer into the next. "{}" takes a hash (64
// hex digits) or, for obliterate, the full address.
#include <string_view>

namespace varn_storage::messages {

// store operations (into StorageError)
inline constexpr std::string_view kPutFirstStore = "Failed to store in immutable store for put {}";
inline constexpr std::string_view kPutLookup = "Failed to find in immutable store for put {}.";
inline constexpr std::string_view kPutStore = "Failed to store in immutable store for put {}.";
inline constexpr std::string_view kGetLookup = "Failed to query immutable store for get {}.";
inline constexpr std::string_view kGetLoadPayload = "Failed to load payload from local storage.";
inline constexpr std::string_view kQueryEntry = "Failed to query immutable store {}.";
inline constexpr std::string_view kCopyBucket = "Failed to deserialize storage bucket for copy {}.";
inline constexpr std::string_view kObliterateData = "Failed to deserialize store data.";
inline constexpr std::string_view kObliterate = "Failed to obliterate immutable {}.";
inline constexpr std::string_view kObliteratePayload = "Failed to obliterate payload from pack store.";
inline constexpr std::string_view kFlush = "Failed to flush store to disk";

// local store steps (into LocalStoreError)
inline constexpr std::string_view kBucketLoad = "Failed to deserialize storage bucket";
inline constexpr std::string_view kPackRead = "Read from packstore failed";
inline constexpr std::string_view kPackWrite = "Failed storing immutable data, packstore write failed";
inline constexpr std::string_view kVerifyWrite = "Failed to verify written data";
inline constexpr std::string_view kPackSync = "Failed to sync pack files, the group's buckets stay unwritten";

// fragment paths (into FragmentError)
inline constexpr std::string_view kDecompress = "failed to decompress fragment";
inline constexpr std::string_view kStorePut = "store put failed";

// the context of a background task's failure turned into FragmentError
inline constexpr std::string_view kTaskFailure = "task failure";

// the mutable store (bucket files, operations, open)
inline constexpr std::string_view kMutableOpenRead = "opening mutable store bucket file";
inline constexpr std::string_view kMutableOpenWrite = "opening mutable store bucket file for write";
inline constexpr std::string_view kMutableCountMismatch = "mutable store bucket entry and index count mismatch";
inline constexpr std::string_view kMutableWriteHeader = "writing mutable store bucket header";
inline constexpr std::string_view kMutableWriteIndex = "writing mutable store bucket sorted index";
inline constexpr std::string_view kMutableWriteEntries = "writing mutable store bucket entries";
inline constexpr std::string_view kMutableSync = "syncing mutable store bucket to disk";
inline constexpr std::string_view kMutableRename = "renaming mutable store bucket temporary file";
inline constexpr std::string_view kMutableRemoveCorrupt = "Failed to remove corrupt mutable store bucket";
inline constexpr std::string_view kMutableGet = "Failed to deserialize mutable store bucket for get";
inline constexpr std::string_view kMutableStore = "Failed to deserialize mutable store bucket for store";
inline constexpr std::string_view kMutableCas = "Failed to deserialize mutable store bucket for compare-and-swap";
inline constexpr std::string_view kMutableListLoad = "Failed to deserialize mutable store bucket";
inline constexpr std::string_view kMutableListSend = "Failed to send mutable store entry while listing";
inline constexpr std::string_view kMutableFlushTask = "mutable store flush task failed";
inline constexpr std::string_view kMutableLock = "acquiring mutable store lock";
inline constexpr std::string_view kMutableUpgrade = "Failed to upgrade mutable store";
inline constexpr std::string_view kRecoverPendingLevel = "Failed to recover pending level transition for group";
inline constexpr std::string_view kReadLevelMarker = "Failed to read level marker for group";
inline constexpr std::string_view kCreateDataStore = "Failed to create data store for repository";

}  // namespace varn_storage::messages
