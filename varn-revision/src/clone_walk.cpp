#include "varn_revision/clone_walk.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace varn_revision {

CloneWalkState::CloneWalkState() : file_inflight(std::make_shared<varn_base::sync::Semaphore>(kCloneFilesInFlight)) {}

namespace {
// True only when nothing is at the path (a dangling link counts as
// something: removing it would remove what was there before).
bool absent(const std::filesystem::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
}
}  // namespace

CloneCleanupGuard::CloneCleanupGuard(std::filesystem::path root, std::filesystem::path engine_folder, bool enabled)
    : root_(std::move(root)), engine_folder_(std::move(engine_folder)) {
    if (!enabled) return;
    remove_root_ = absent(root_);
    remove_engine_folder_ = absent(engine_folder_);
}

CloneCleanupGuard::~CloneCleanupGuard() {
    std::error_code ec;  // failures are neither reported nor retried
    if (remove_engine_folder_) std::filesystem::remove_all(engine_folder_, ec);
    if (remove_root_) std::filesystem::remove_all(root_, ec);
}

}  // namespace varn_revision
