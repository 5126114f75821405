#pragma once
// The handle of one opened repository, as every engine operation receives
// it: working path, repository and instance ids, the two stores, the path
// filter, the remote slot, the repository lock, the write-token slot and the
// access flags. It keeps no configuration record.
//
// This folder owns the handle, the choice and caching of stores
// (`stores.hpp`), the remote slot and the derived contexts of other
// repositories, the flush and the release at the end of a call, and the
// repository metadata record (`metadata.hpp`). It never reads or writes the
// working tree; instance records live in `instance/`.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "varn_base/hash.hpp"
#include "varn_base/task.hpp"
#include "varn_revision/config/write_token.hpp"
#include "varn_revision/error.hpp"
#include "varn_revision/filter/filter.hpp"
#include "varn_revision/handles.hpp"
#include "varn_revision/immutable/content.hpp"
#include "varn_revision/immutable/read.hpp"
#include "varn_revision/state/remote_slot.hpp"
#include "varn_revision/text_forms.hpp"
#include "varn_storage/local/immutable_store.hpp"
#include "varn_transport/revision_protocol.hpp"

namespace varn_revision::repository {

using Id16 = std::array<uint8_t, 16>;
using ImmutableStore = varn_storage::local::ImmutableStoreInterface;

// A live connection to a repository's remote, as the handle sees it. The
// transport layer supplies the real one; tests supply fakes.
class Connection {
public:
    virtual ~Connection() = default;
    virtual std::string remote_url() const = 0;
    virtual std::string identity() const = 0;
    // The remote repository service's lookup of one repository: the hash of
    // its metadata record. `NotSupported` when the connection has no client
    // of that service.
    virtual varn_base::Task<std::expected<varn_base::Hash, TransportError>> repository_metadata(Id16 repository) = 0;
    // The connection's revision client for `repository`, made ready and
    // authorised on first use. `NotSupported` when the connection has none.
    virtual varn_base::Task<std::expected<std::shared_ptr<varn_transport::RevisionProtocol>, TransportError>>
    revision_client(Id16 repository);
};

using Slot = RemoteSlot<Connection>;
using ConnectOutcome = Slot::Outcome;

// The process-wide connection cache's lookup: a live connection of the URL
// and identity (any identity when empty) for a repository, or a new one
// made with at most `limit` connections.
class Connector {
public:
    virtual ~Connector() = default;
    virtual varn_base::Task<ConnectOutcome> get_or_connect(std::string url, std::string identity, Id16 repository,
                                                           uint32_t limit) = 0;
};

// The optional slot of the call's write token: present when the operation
// may write (whether or not it obtained a token).
struct WriteTokenSlot {
    std::optional<write_token::WriteToken> token;
};

struct RepositoryContext {
    std::shared_ptr<WriteTokenSlot> write_token;
    // Absent only for a context that has no working tree.
    std::optional<std::filesystem::path> working_path;
    ImmutableStore immutable{nullptr};
    MutableHandle mutable_store{nullptr};
    std::shared_ptr<Slot> remote = Slot::no_remote();
    std::shared_ptr<const filter::Filter> filter;
    Id16 repository_id{};
    InstanceId instance_id{};
    // The holder of the engine folder's lock file; shared by every context
    // of that folder in the process.
    std::shared_ptr<const void> lock;
    // How the remote of a derived context is reached; shared by derived
    // contexts.
    std::shared_ptr<Connector> connector;

    bool local_only = true;
    bool no_cache = true;
    bool direct_write = false;
    bool direct_io = false;
    // True for ".varn", false for the legacy ".wyv".
    bool current_folder_name = true;
    bool is_remote = false;
    bool is_remote_storage = false;

    // Write access: the context holds a write-token slot. Every store into
    // instance items, anchors and file-time records checks it.
    bool has_write_access() const noexcept { return write_token != nullptr; }
    // "repository context has no working-tree path" without one.
    std::expected<std::filesystem::path, EngineError> working_tree_path() const;
    // The working tree's engine folder; none without a working tree.
    std::optional<std::filesystem::path> engine_folder() const;
    // The immutable store, partition and (not yet) remote storage of content
    // reads and writes.
    immutable::ContentTarget content_target() const;
};

using ContextHandle = std::shared_ptr<const RepositoryContext>;

// The engine folder name under a working-copy root: ".wyv" when the root
// holds a directory of that name, else ".varn".
bool uses_current_engine_folder(const std::filesystem::path& root);

// Options of a store read: the cache setting on when no-cache is off,
// direct write and direct I/O copied; local-only is not read.
immutable::ReadOptions read_options(const RepositoryContext& context);
// Options of a store write: only the remote switch, on exactly when the
// context's local-only flag is clear.
immutable::WriteOptions write_options(const RepositoryContext& context);

// The context's connection, waiting for a running attempt (without holding
// the slot's lock) the first time.
varn_base::Task<ConnectOutcome> with_remote_lock(ContextHandle context);

// A context addressing `repository` through a live connection of the same
// remote URL and identity. Never fails: a failure to connect is kept in the
// new context's slot. `remote` sets `is_remote`, `remote_storage` sets
// `is_remote_storage`; everything else is shared with or copied from
// `context`.
varn_base::Task<ContextHandle> remote(ContextHandle context, Id16 repository);
varn_base::Task<ContextHandle> remote_storage(ContextHandle context, Id16 repository);

// The limit of connections a derived context's lookup passes.
inline constexpr uint32_t kDerivedConnectionLimit = 10;

// Writes both stores to disk: the immutable store, then the mutable store,
// which is flushed even when the first failed. The first failure is
// reported, under "Failed to flush stores to disk".
varn_base::Task<std::expected<void, EngineError>> flush(ContextHandle context, bool sync);
// The same rule over two flush steps of one's own.
varn_base::Task<std::expected<void, EngineError>> flush_steps(
    varn_base::Task<std::expected<void, varn_storage::StorageError>> immutable_flush,
    varn_base::Task<std::expected<void, varn_storage::StorageError>> mutable_flush);

// Ends a call's use of a context: a background task flushes the immutable
// store, then the mutable store when the context holds a write token, and
// only then drops the stores and the repository lock, so that another
// process taking the lock finds everything the call wrote. Flush failures
// are logged. The handle lets callers (and tests) wait for the task.
varn_base::runtime::JoinHandle<void> release(ContextHandle context, bool sync);

}  // namespace varn_revision::repository
