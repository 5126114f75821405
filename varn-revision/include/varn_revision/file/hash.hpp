#pragma once
// The body of the file hash call: the content hash of files on disk, one
// event per file in the order given, nothing stored. The call layer opens
// the repository and hands its content target in.
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "varn/events.hpp"
#include "varn_base/task.hpp"
#include "varn_revision/error.hpp"
#include "varn_revision/immutable/content.hpp"

namespace varn_revision::file {

// Each path is used as given. The first failure ends the call (events sent
// for earlier paths stand): "path does not exist or is not accessible"
// (InvalidArguments; the system's reason is logged), "path is not a file"
// (a directory, a symbolic link or anything else that is not a regular
// file), or the hashing failure under "hashing file".
varn_base::Task<std::expected<void, EngineError>> hash(immutable::ContentTarget target, std::vector<std::string> paths,
                                                       std::function<void(varn::VarnFileHashEventData&&)> send);

}  // namespace varn_revision::file
