#pragma once
// The storage layer's error sets.
#include "varn_error_set/error_set.hpp"

namespace varn_storage {

// the storage layer's store operations (get, put, copy)
VARN_ERROR_SET_AT(StorageError, "varn-storage/src/immutable_store", 35, AddressNotFound, PayloadNotFound, SlowDown, Oversized, NotFound, Disconnected,
    NotAuthorized, NotAuthenticated, Maintenance, NoRemote, NotSupported, Internal);

// fragment read, write and reassembly, and remote store failures
VARN_ERROR_SET_AT(FragmentError, "varn-storage/src/error", 7, AddressNotFound, PayloadNotFound, NotConnected, Disconnected, SlowDown,
    Oversized, Maintenance, NoRemote, NotAuthenticated, NotAuthorized, NotFound, NotSupported, Internal);

// the local immutable store's inner steps and fragment decompression
VARN_ERROR_SET_AT(LocalStoreError, "varn-storage/src/local/immutable_store", 76, NotSupported, Internal);

// opening a repository's data store and deserialising its entries
VARN_ERROR_SET(MutableStoreError, Internal);
// reading and writing pack files and their directory
VARN_ERROR_SET_AT(PackStoreError, "varn-storage/src/packstore", 25, Internal);

}  // namespace varn_storage
