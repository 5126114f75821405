#pragma once
// The write token: one process-wide async lock per repository path, held by
// every engine call that changes the repository. Waiters are served in the
// order they asked; the lock is released when the last copy of the token is
// dropped. It orders calls inside one process only (the repository's lock
// file guards against other processes).
//
// Paths compare component by component: '/' and '\' both separate, empty
// and "." components are ignored, letter case counts, and nothing else is
// normalised (a relative and an absolute name of one folder are two keys).
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "varn_base/sync.hpp"
#include "varn_base/task.hpp"

namespace varn_revision::write_token {

using WriteTokenLock = varn_base::sync::Mutex<std::monostate>;

// A held token; copies share the hold.
class WriteToken {
public:
    struct Held;
    explicit WriteToken(std::shared_ptr<Held> held) : held_(std::move(held)) {}

private:
    std::shared_ptr<Held> held_;
};

// The key a path is filed under.
std::string path_key(std::string_view path);
// The lock of a path, made on first use and kept for the life of the process.
std::shared_ptr<WriteTokenLock> lock_for_path(const std::filesystem::path& path);
// Waits for the path's lock; never fails.
varn_base::Task<WriteToken> acquire(std::filesystem::path path);

}  // namespace varn_revision::write_token
