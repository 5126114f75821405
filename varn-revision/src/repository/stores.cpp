#include "varn_revision/repository/stores.hpp"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <shared_mutex>

#include "varn_base/log.hpp"
#include "varn_base/sync.hpp"
#include "varn_revision/config/shared_store.hpp"
#include "varn_storage/maintenance.hpp"

namespace varn_revision::repository {

using varn_base::Task;
using varn_storage::local::LocalImmutableStore;
using varn_storage::local::LocalMutableStore;
namespace fs = std::filesystem;

fs::path canonical_key(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) absolute = path;
    fs::path canonical = fs::weakly_canonical(absolute, ec);
    if (ec) return absolute.lexically_normal();
    // A trailing separator names the same folder.
    if (!canonical.has_filename() && canonical.has_parent_path() && canonical != canonical.root_path())
        canonical = canonical.parent_path();
    return canonical;
}

namespace {

constexpr const char* kTarget = "varn_revision::repository";

using Gate = varn_base::sync::Mutex<int>;

void log_reuse(std::string_view what) {
    if (varn_base::log::max_level() <= 2) varn_base::log::emit(2, kTarget, what);
}

// Weak references to open stores, and the gates that keep openings of one
// root apart. Entries are never removed; a dead weak reference is a miss.
template <class Store>
class StoreTable {
public:
    std::shared_ptr<Store> lookup(const fs::path& root) {
        std::lock_guard lock(mu_);
        auto it = stores_.find(root);
        if (it == stores_.end()) return nullptr;
        return it->second.lock();
    }
    void insert(const fs::path& root, const std::shared_ptr<Store>& store) {
        std::lock_guard lock(mu_);
        stores_[root] = store;
    }
    std::shared_ptr<Gate> gate(const fs::path& root) {
        {
            std::shared_lock read(gates_mu_);
            auto it = gates_.find(root);
            if (it != gates_.end()) return it->second;
        }
        std::unique_lock write(gates_mu_);
        auto& slot = gates_[root];
        if (!slot) slot = std::make_shared<Gate>(0);
        return slot;
    }

private:
    std::mutex mu_;
    std::map<fs::path, std::weak_ptr<Store>> stores_;
    std::shared_mutex gates_mu_;
    std::map<fs::path, std::shared_ptr<Gate>> gates_;
};

// The live store at `root`, else the one `open` makes, run while holding
// the root's gate so that concurrent callers wait and then reuse it.
template <class Store, class Handle, class Open>
Task<std::expected<Handle, EngineError>> open_cached(StoreTable<Store>* table, fs::path root, const char* reused,
                                                     Open open) {
    if (auto hit = table->lookup(root)) {
        log_reuse(reused);
        co_return Handle(std::move(hit));
    }
    std::shared_ptr<Gate> gate = table->gate(root);
    auto held = co_await gate->lock();
    if (auto hit = table->lookup(root)) {
        log_reuse(reused);
        co_return Handle(std::move(hit));
    }
    auto opening = open();
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    table->insert(root, opened->store());
    co_return std::move(*opened);
}

StoreTable<LocalImmutableStore>& immutable_table() {
    static auto* table = new StoreTable<LocalImmutableStore>();
    return *table;
}
StoreTable<LocalMutableStore>& mutable_table() {
    static auto* table = new StoreTable<LocalMutableStore>();
    return *table;
}

struct InMemoryTable {
    std::mutex mu;
    std::map<fs::path, ImmutableStore> immutable;
    std::map<fs::path, MutableStoreObject> mutable_stores;
};
InMemoryTable& in_memory_table() {
    static auto* table = new InMemoryTable();
    return *table;
}

Task<std::expected<std::optional<fs::path>, EngineError>> shared_folder(const StoreOpeners& openers,
                                                                        config::RepositoryConfig config) {
    auto folder = co_await openers.shared_folder(std::move(config));
    if (!folder) co_return std::unexpected(std::move(folder.error()).context("Failed to access shared store"));
    co_return std::move(*folder);
}

Task<std::expected<ImmutableStore, EngineError>> open_local_immutable(std::optional<fs::path> root,
                                                                      config::MaintenanceSettings settings,
                                                                      bool verify_write) {
    auto options = varn_storage::local::repository_store_options(std::move(root), verify_write);
    std::optional<uint64_t> capacity, size;
    if (settings.max_capacity != 0) capacity = settings.max_capacity;
    if (settings.max_size != 0) size = settings.max_size;
    auto opened = co_await ImmutableStore::open_for_repository(capacity, size, std::move(options), false);
    if (!opened)
        co_return std::unexpected(varn_error_set::forward_error<EngineError>(std::move(opened.error()),
                                                                             "Failed to create local store"));
    co_return std::move(*opened);
}

Task<std::expected<MutableStoreObject, EngineError>> open_local_mutable(std::optional<fs::path> root,
                                                                        ImmutableStore immutable) {
    (void)immutable;
    varn_storage::local::MutableStoreOptions options;
    options.root = std::move(root);
    options.write_back_delay_secs = 0;
    options.default_level = 1;
    options.entry_limit = 1000;
    auto opened = co_await MutableStoreObject::open(std::move(options));
    if (!opened)
        co_return std::unexpected(varn_error_set::forward_error<EngineError>(std::move(opened.error()),
                                                                             "Failed to create local store"));
    co_return std::move(*opened);
}

Task<std::expected<std::optional<fs::path>, EngineError>> local_shared_folder(varn_base::EnvLookup env,
                                                                              config::RepositoryConfig config) {
    co_return co_await shared_store::open_for_repository(std::move(config), std::move(env));
}

// Whether anything (a file, a folder, a link) is at `path`.
bool something_at(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Opens the immutable store and connects its maintenance: runs report to
// the engine call whose load set them off.
Task<std::expected<ImmutableStore, EngineError>> open_with_maintenance(StoreOpeners openers, fs::path root,
                                                                       config::MaintenanceSettings settings,
                                                                       bool verify_write) {
    auto opened = co_await openers.immutable(root, settings, verify_write);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    varn_storage::maintenance::register_progress_source(&varn_storage::maintenance::call_progress_reporter);
    if (opened->store())
        varn_storage::maintenance::install_maintenance_trigger(opened->store(), shared_store::loop_settings(settings));
    co_return std::move(*opened);
}

}  // namespace

StoreOpeners StoreOpeners::local(varn_base::EnvLookup env) {
    StoreOpeners openers;
    openers.immutable = &open_local_immutable;
    openers.mutable_store = &open_local_mutable;
    openers.shared_folder = [env = std::move(env)](config::RepositoryConfig config) {
        return local_shared_folder(env, std::move(config));
    };
    return openers;
}

std::optional<ImmutableStore> cached_immutable_store(const fs::path& root) {
    auto store = immutable_table().lookup(canonical_key(root));
    if (!store) return std::nullopt;
    return ImmutableStore(std::move(store));
}

std::optional<MutableStoreObject> cached_mutable_store(const fs::path& root) {
    auto store = mutable_table().lookup(canonical_key(root));
    if (!store) return std::nullopt;
    return MutableStoreObject(std::move(store));
}

Task<std::expected<ImmutableStore, EngineError>> open_immutable_store(config::MaintenanceSettings settings,
                                                                      config::RepositoryConfig config,
                                                                      fs::path engine_folder, bool verify_write,
                                                                      StoreOpeners openers) {
    auto shared = co_await shared_folder(openers, config);
    if (!shared) co_return std::unexpected(std::move(shared.error()));
    const fs::path root = canonical_key(shared->value_or(engine_folder));
    auto open = [openers = std::move(openers), root, settings, verify_write] {
        return open_with_maintenance(openers, root, settings, verify_write);
    };
    auto opening = open_cached<LocalImmutableStore, ImmutableStore>(&immutable_table(), root,
                                                                     "Reusing cached immutable store", std::move(open));
    auto opened = co_await std::move(opening);
    co_return opened;
}

Task<std::expected<MutableStoreObject, EngineError>> open_mutable_store(fs::path engine_folder,
                                                                        ImmutableStore immutable,
                                                                        config::RepositoryConfig config,
                                                                        StoreOpeners openers) {
    auto shared = co_await shared_folder(openers, config);
    if (!shared) co_return std::unexpected(std::move(shared.error()));
    fs::path root = engine_folder;
    if (*shared) {
        // A local mutable store next to a shared-store configuration holds
        // records the shared store never saw: refuse rather than hide them.
        if (something_at(engine_folder / "mutable"))
            co_return std::unexpected(EngineError(varn_error_set::TracedInternal::internal(
                kRecloneMessage, varn_error_set::Location::here())));
        root = **shared;
    }
    root = canonical_key(root);
    auto open = [openers = std::move(openers), root, immutable = std::move(immutable)] {
        return openers.mutable_store(root, immutable);
    };
    auto opening = open_cached<LocalMutableStore, MutableStoreObject>(&mutable_table(), root,
                                                                       "Reusing cached mutable store", std::move(open));
    auto opened = co_await std::move(opening);
    co_return opened;
}

Task<std::expected<StorePair, EngineError>> create_in_memory_stores(StoreOpeners openers) {
    auto immutable = co_await openers.immutable(std::nullopt, config::MaintenanceSettings{}, false);
    if (!immutable) co_return std::unexpected(std::move(immutable.error()));
    auto mutable_store = co_await openers.mutable_store(std::nullopt, *immutable);
    if (!mutable_store) co_return std::unexpected(std::move(mutable_store.error()));
    co_return StorePair(std::move(*immutable), std::move(*mutable_store));
}

std::optional<StorePair> cached_in_memory_stores(const fs::path& engine_folder) {
    const fs::path key = canonical_key(engine_folder);
    auto& table = in_memory_table();
    std::lock_guard lock(table.mu);
    auto i = table.immutable.find(key);
    auto m = table.mutable_stores.find(key);
    if (i == table.immutable.end() || m == table.mutable_stores.end()) return std::nullopt;
    return StorePair(i->second, m->second);
}

void cache_in_memory_stores(const fs::path& engine_folder, StorePair stores) {
    const fs::path key = canonical_key(engine_folder);
    auto& table = in_memory_table();
    std::lock_guard lock(table.mu);
    table.immutable.insert_or_assign(key, std::move(stores.first));
    table.mutable_stores.insert_or_assign(key, std::move(stores.second));
}

void drop_in_memory_stores(const fs::path& engine_folder) {
    const fs::path key = canonical_key(engine_folder);
    auto& table = in_memory_table();
    std::lock_guard lock(table.mu);
    table.immutable.erase(key);
    table.mutable_stores.erase(key);
}

Task<std::expected<StorePair, EngineError>> in_memory_stores(fs::path engine_folder, StoreOpeners openers) {
    if (auto hit = cached_in_memory_stores(engine_folder)) {
        log_reuse("Reusing cached in-memory stores");
        co_return std::move(*hit);
    }
    auto fresh = co_await create_in_memory_stores(std::move(openers));
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    cache_in_memory_stores(engine_folder, *fresh);
    co_return std::move(*fresh);
}

}  // namespace varn_revision::repository
