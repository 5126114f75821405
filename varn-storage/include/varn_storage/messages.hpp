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

// fragment paths (into FragmentError)
inline constexpr std::string_view kDecompress = "failed to decompress fragment";
inline constexpr std::string_view kStorePut = "store put failed";

// the context of a background task's failure turned into FragmentError
inline constexpr std::string_view kTaskFailure = "task failure";

}  // namespace varn_storage::messages
