#include "varn_revision/config/write_token.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace varn_revision::write_token {

struct WriteToken::Held {
    std::shared_ptr<WriteTokenLock> lock;  // outlives the guard below
    varn_base::sync::MutexGuard<std::monostate> guard;
};

namespace {

struct Table {
    std::shared_mutex mu;
    std::map<std::string, std::shared_ptr<WriteTokenLock>, std::less<>> locks;
};

Table& table() {
    static Table* t = new Table();  // lives for the whole process
    return *t;
}

}  // namespace

std::string path_key(std::string_view path) {
    std::string key;
    if (!path.empty() && (path.front() == '/' || path.front() == '\\')) key.push_back('/');
    size_t i = 0;
    bool first = true;
    while (i < path.size()) {
        size_t j = path.find_first_of("/\\", i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        if (!part.empty() && part != ".") {
            if (!first) key.push_back('/');
            key.append(part);
            first = false;
        }
        i = j + 1;
    }
    return key;
}

std::shared_ptr<WriteTokenLock> lock_for_path(const std::filesystem::path& path) {
    const std::string key = path_key(path.native());
    Table& t = table();
    {
        std::shared_lock read(t.mu);
        if (auto it = t.locks.find(key); it != t.locks.end()) return it->second;
    }
    std::unique_lock write(t.mu);
    auto [it, fresh] = t.locks.try_emplace(key);
    if (fresh) it->second = std::make_shared<WriteTokenLock>();
    return it->second;
}

varn_base::Task<WriteToken> acquire(std::filesystem::path path) {
    auto lock = lock_for_path(path);
    auto guard = co_await lock->lock();
    co_return WriteToken(std::make_shared<WriteToken::Held>(WriteToken::Held{std::move(lock), std::move(guard)}));
}

}  // namespace varn_revision::write_token
