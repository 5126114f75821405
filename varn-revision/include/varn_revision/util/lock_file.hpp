#pragma once
// The engine's lock files live in varn-base (varn_base/fs/lock_file.hpp);
// these names keep the engine's callers unchanged.
#include "varn_base/fs/lock_file.hpp"

namespace varn_revision::util {

using varn_base::fs::acquire_dir_lock;
using varn_base::fs::acquire_file_lock;
using varn_base::fs::LockFile;
using varn_base::fs::LockOptions;
using varn_base::fs::LockWait;
using varn_base::fs::open_and_lock;

}  // namespace varn_revision::util
