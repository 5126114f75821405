#pragma once
// The revision engine's error sets. Every module returns failures in a set of
// its own; the kinds are shared member types, so a kind survives every move
// into a set that lists it (see varn_error_set/error_set.hpp).
#include "varn_error_set/error_set.hpp"

namespace varn_revision {

using varn_error_set::fail;
using varn_error_set::error;
using varn_error_set::forward;
namespace kind = varn_error_set::kind;

// The revision engine at large: its common code, the revision state and the
// node tree. Its order is the kinds' own.
VARN_FULL_ERROR_SET_AT(EngineError, "varn-revision/src/errors/mod", 73, NodeNotFound, LinkNotFound, NotFound, RevisionNotFound, WriteRequired, Oversized,
    InvalidArguments, InvalidPath, InvalidNodeHierarchy, AddressNotFound, Disconnected, Maintenance, NoRemote,
    NotAuthenticated, NotAuthorized, NotConnected, NotSupported, PayloadNotFound, SlowDown, AlreadyLinked,
    BranchAdvanced, BranchAlreadyExists, BranchNotFound, Conflict, DeleteCurrent, DeleteDefault, DeleteProtected,
    Divergent, FileNotFound, IdenticalMetadata, LayerNotFound, LinkPathNotFound, LocalModifications, LockNotFound,
    LockNotOwned, MaxHistorySearchDepth, NotALayer, NotALink, NothingStaged, RepositoryAlreadyExists,
    RepositoryNotFound, SharedStoreNotFound, TokenNotFound, MissingIdentity, Internal);

// Module sets listing every kind, each in an order of its own.

// the commit operations
VARN_FULL_ERROR_SET(CommitError, NothingStaged, BranchAdvanced, Conflict, MissingIdentity, NotFound,
    NodeNotFound, LinkNotFound, FileNotFound, InvalidArguments, InvalidPath, InvalidNodeHierarchy,
    AddressNotFound, PayloadNotFound, Disconnected, NotConnected, Oversized, AlreadyLinked, LayerNotFound,
    SlowDown, NotAuthorized, NotAuthenticated, Maintenance, NoRemote, NotSupported, BranchNotFound,
    BranchAlreadyExists, DeleteCurrent, DeleteDefault, DeleteProtected, Divergent, LocalModifications,
    MaxHistorySearchDepth, RevisionNotFound, WriteRequired, LinkPathNotFound, NotALink, NotALayer,
    IdenticalMetadata, LockNotFound, LockNotOwned, RepositoryAlreadyExists, RepositoryNotFound,
    SharedStoreNotFound, TokenNotFound, Internal);

// file info and file diff
VARN_FULL_ERROR_SET(FileInfoError, InvalidArguments, InvalidPath, RevisionNotFound, FileNotFound,
    AddressNotFound, Disconnected, InvalidNodeHierarchy, LinkNotFound, Maintenance, NodeNotFound, NoRemote,
    NotAuthenticated, NotAuthorized, NotConnected, NotFound, NotSupported, Oversized, PayloadNotFound,
    SlowDown, WriteRequired, AlreadyLinked, BranchAdvanced, BranchAlreadyExists, BranchNotFound, Conflict,
    DeleteCurrent, DeleteDefault, DeleteProtected, Divergent, IdenticalMetadata, LayerNotFound,
    LinkPathNotFound, LocalModifications, LockNotFound, LockNotOwned, MaxHistorySearchDepth, NotALayer,
    NotALink, NothingStaged, RepositoryAlreadyExists, RepositoryNotFound, SharedStoreNotFound, TokenNotFound,
    MissingIdentity, Internal);

// the branch point search of the history module, also reached from push
VARN_FULL_ERROR_SET(BranchPointError, AddressNotFound, Disconnected, InvalidArguments, InvalidNodeHierarchy,
    InvalidPath, LinkNotFound, Maintenance, NodeNotFound, NoRemote, NotAuthenticated, NotAuthorized,
    NotConnected, NotFound, NotSupported, Oversized, PayloadNotFound, RevisionNotFound, SlowDown,
    WriteRequired, AlreadyLinked, BranchAdvanced, BranchAlreadyExists, BranchNotFound, Conflict,
    DeleteCurrent, DeleteDefault, DeleteProtected, Divergent, IdenticalMetadata, LayerNotFound,
    LinkPathNotFound, LocalModifications, LockNotFound, LockNotOwned, MaxHistorySearchDepth, NotALayer,
    NotALink, NothingStaged, RepositoryAlreadyExists, RepositoryNotFound, SharedStoreNotFound, TokenNotFound,
    FileNotFound, MissingIdentity, Internal);

// branch info
VARN_FULL_ERROR_SET(BranchInfoError, NotFound, AddressNotFound, AlreadyLinked, BranchAdvanced,
    BranchAlreadyExists, BranchNotFound, Conflict, DeleteCurrent, DeleteDefault, DeleteProtected,
    Disconnected, Divergent, FileNotFound, IdenticalMetadata, InvalidArguments, InvalidNodeHierarchy,
    InvalidPath, LayerNotFound, LinkNotFound, LinkPathNotFound, LocalModifications, LockNotFound,
    LockNotOwned, Maintenance, MaxHistorySearchDepth, NodeNotFound, NoRemote, NotALayer, NotALink,
    NotAuthenticated, NotAuthorized, NotConnected, NothingStaged, NotSupported, Oversized, PayloadNotFound,
    RepositoryAlreadyExists, RepositoryNotFound, RevisionNotFound, SharedStoreNotFound, SlowDown,
    TokenNotFound, WriteRequired, MissingIdentity, Internal);

// the repository module: open, instances, remotes
VARN_FULL_ERROR_SET_AT(RepositoryError, "varn-revision/src/repository", 1091, RepositoryAlreadyExists, RepositoryNotFound, NodeNotFound, LinkNotFound,
    NotFound, FileNotFound, RevisionNotFound, BranchNotFound, BranchAlreadyExists, WriteRequired, Oversized,
    InvalidPath, InvalidNodeHierarchy, InvalidArguments, AddressNotFound, PayloadNotFound, AlreadyLinked,
    LayerNotFound, Disconnected, SlowDown, NotAuthorized, NotAuthenticated, Maintenance, NoRemote,
    NotSupported, SharedStoreNotFound, Conflict, NothingStaged, BranchAdvanced, LinkPathNotFound, NotALink,
    NotALayer, LockNotFound, LockNotOwned, TokenNotFound, IdenticalMetadata, LocalModifications,
    DeleteCurrent, DeleteDefault, DeleteProtected, Divergent, MaxHistorySearchDepth, NotConnected,
    MissingIdentity, Internal);

// file lock acquisition and release
VARN_FULL_ERROR_SET(FileLockError, Disconnected, InvalidArguments, SlowDown, NotAuthorized, NotAuthenticated,
    Maintenance, NotFound, NoRemote, NotSupported, AddressNotFound, InvalidNodeHierarchy, InvalidPath,
    LinkNotFound, NodeNotFound, Oversized, RevisionNotFound, WriteRequired, NotConnected, PayloadNotFound,
    AlreadyLinked, BranchAdvanced, BranchAlreadyExists, BranchNotFound, Conflict, DeleteCurrent,
    DeleteDefault, DeleteProtected, Divergent, FileNotFound, IdenticalMetadata, LayerNotFound,
    LinkPathNotFound, LocalModifications, LockNotFound, LockNotOwned, MaxHistorySearchDepth, NotALayer,
    NotALink, NothingStaged, RepositoryAlreadyExists, RepositoryNotFound, SharedStoreNotFound, TokenNotFound,
    MissingIdentity, Internal);

// push
VARN_FULL_ERROR_SET(PushError, NodeNotFound, LinkNotFound, NotFound, FileNotFound, RevisionNotFound,
    WriteRequired, Oversized, InvalidPath, InvalidNodeHierarchy, AddressNotFound, PayloadNotFound,
    Disconnected, InvalidArguments, AlreadyLinked, LayerNotFound, SlowDown, NotAuthorized, NotAuthenticated,
    Maintenance, NoRemote, NotSupported, BranchAdvanced, BranchAlreadyExists, BranchNotFound, Conflict,
    DeleteCurrent, DeleteDefault, DeleteProtected, Divergent, IdenticalMetadata, LinkPathNotFound,
    LocalModifications, LockNotFound, LockNotOwned, MaxHistorySearchDepth, NotALayer, NotALink, NotConnected,
    NothingStaged, RepositoryAlreadyExists, RepositoryNotFound, SharedStoreNotFound, TokenNotFound,
    MissingIdentity, Internal);

// the diff between revisions
VARN_FULL_ERROR_SET(RevisionDiffError, AddressNotFound, InvalidNodeHierarchy, InvalidPath, LinkNotFound,
    NodeNotFound, NotFound, Oversized, RevisionNotFound, WriteRequired, Disconnected, InvalidArguments,
    Maintenance, NoRemote, NotAuthenticated, NotAuthorized, NotConnected, NotSupported, PayloadNotFound,
    SlowDown, AlreadyLinked, BranchAdvanced, BranchAlreadyExists, BranchNotFound, Conflict, DeleteCurrent,
    DeleteDefault, DeleteProtected, Divergent, FileNotFound, IdenticalMetadata, LayerNotFound,
    LinkPathNotFound, LocalModifications, LockNotFound, LockNotOwned, MaxHistorySearchDepth, NotALayer,
    NotALink, NothingStaged, RepositoryAlreadyExists, RepositoryNotFound, SharedStoreNotFound, TokenNotFound,
    MissingIdentity, Internal);

// realization of a revision in the working copy
VARN_FULL_ERROR_SET(RealizeError, InvalidArguments, WriteRequired, NoRemote, RevisionNotFound,
    LocalModifications, Disconnected, NotAuthenticated, NotAuthorized, SlowDown, Maintenance, AlreadyLinked,
    BranchAdvanced, BranchAlreadyExists, BranchNotFound, Conflict, DeleteCurrent, DeleteDefault,
    DeleteProtected, Divergent, FileNotFound, IdenticalMetadata, InvalidNodeHierarchy, InvalidPath,
    LayerNotFound, LinkNotFound, LinkPathNotFound, LockNotFound, LockNotOwned, MaxHistorySearchDepth,
    NodeNotFound, NotALayer, NotALink, NotFound, NothingStaged, NotSupported, RepositoryAlreadyExists,
    RepositoryNotFound, SharedStoreNotFound, TokenNotFound, AddressNotFound, NotConnected, Oversized,
    PayloadNotFound, MissingIdentity, Internal);

// clone
VARN_FULL_ERROR_SET(CloneError, NodeNotFound, LinkNotFound, NotFound, FileNotFound, RevisionNotFound,
    BranchNotFound, WriteRequired, Oversized, InvalidPath, InvalidNodeHierarchy, AddressNotFound,
    PayloadNotFound, Disconnected, SlowDown, NotAuthorized, NotAuthenticated, Maintenance, NoRemote,
    NotSupported, AlreadyLinked, LayerNotFound, InvalidArguments, BranchAdvanced, BranchAlreadyExists,
    Conflict, DeleteCurrent, DeleteDefault, DeleteProtected, Divergent, IdenticalMetadata, LinkPathNotFound,
    LocalModifications, LockNotFound, LockNotOwned, MaxHistorySearchDepth, NotALayer, NotALink,
    NothingStaged, RepositoryAlreadyExists, RepositoryNotFound, SharedStoreNotFound, TokenNotFound,
    NotConnected, MissingIdentity, Internal);

// the revision history
VARN_FULL_ERROR_SET(HistoryError, AddressNotFound, Disconnected, FileNotFound, InvalidArguments,
    InvalidNodeHierarchy, InvalidPath, LinkNotFound, Maintenance, NodeNotFound, NoRemote, NotAuthenticated,
    NotAuthorized, NotConnected, NotFound, NotSupported, Oversized, PayloadNotFound, RevisionNotFound,
    SlowDown, WriteRequired, AlreadyLinked, BranchAdvanced, BranchAlreadyExists, BranchNotFound, Conflict,
    DeleteCurrent, DeleteDefault, DeleteProtected, Divergent, IdenticalMetadata, LayerNotFound,
    LinkPathNotFound, LocalModifications, LockNotFound, LockNotOwned, MaxHistorySearchDepth, NotALayer,
    NotALink, NothingStaged, RepositoryAlreadyExists, RepositoryNotFound, SharedStoreNotFound, TokenNotFound,
    MissingIdentity, Internal);

// staging: stage, resolve mine, resolve theirs
VARN_FULL_ERROR_SET(StageError, NodeNotFound, LinkNotFound, NotFound, FileNotFound, RevisionNotFound,
    BranchNotFound, BranchAlreadyExists, WriteRequired, Oversized, InvalidPath, InvalidNodeHierarchy,
    AddressNotFound, PayloadNotFound, Disconnected, NotConnected, NothingStaged, BranchAdvanced, Conflict,
    InvalidArguments, AlreadyLinked, LayerNotFound, SlowDown, NotAuthorized, NotAuthenticated, Maintenance,
    NoRemote, NotSupported, LinkPathNotFound, NotALink, NotALayer, DeleteCurrent, DeleteDefault,
    DeleteProtected, Divergent, LocalModifications, MaxHistorySearchDepth, IdenticalMetadata, LockNotFound,
    LockNotOwned, RepositoryAlreadyExists, RepositoryNotFound, SharedStoreNotFound, TokenNotFound,
    MissingIdentity, Internal);

// the branch module
VARN_FULL_ERROR_SET(BranchError, BranchNotFound, BranchAlreadyExists, DeleteProtected, DeleteCurrent,
    DeleteDefault, Divergent, MaxHistorySearchDepth, NodeNotFound, LinkNotFound, NotFound, FileNotFound,
    RevisionNotFound, LayerNotFound, WriteRequired, Oversized, InvalidPath, InvalidArguments,
    InvalidNodeHierarchy, AddressNotFound, PayloadNotFound, Disconnected, SlowDown, NotAuthorized,
    NotAuthenticated, Maintenance, NoRemote, NotSupported, NotConnected, AlreadyLinked, BranchAdvanced,
    Conflict, IdenticalMetadata, LinkPathNotFound, LocalModifications, LockNotFound, LockNotOwned, NotALayer,
    NotALink, NothingStaged, RepositoryAlreadyExists, RepositoryNotFound, SharedStoreNotFound, TokenNotFound,
    MissingIdentity, Internal);

// merge start, abort and resolve
VARN_FULL_ERROR_SET_AT(MergeError, "varn-revision/src/branch/merge", 303, NodeNotFound, LinkNotFound, NotFound, FileNotFound, RevisionNotFound,
    BranchNotFound, WriteRequired, Oversized, InvalidPath, InvalidNodeHierarchy, AddressNotFound,
    PayloadNotFound, Disconnected, NothingStaged, BranchAdvanced, Conflict, InvalidArguments, AlreadyLinked,
    LayerNotFound, SlowDown, NotAuthorized, NotAuthenticated, Maintenance, NoRemote, NotSupported,
    LinkPathNotFound, NotALink, NotALayer, BranchAlreadyExists, NotConnected, DeleteCurrent, DeleteDefault,
    DeleteProtected, Divergent, LocalModifications, MaxHistorySearchDepth, IdenticalMetadata, LockNotFound,
    LockNotOwned, RepositoryAlreadyExists, RepositoryNotFound, SharedStoreNotFound, TokenNotFound,
    MissingIdentity, Internal);

// branch creation
VARN_FULL_ERROR_SET(BranchCreateError, NodeNotFound, LinkNotFound, NotFound, FileNotFound, RevisionNotFound,
    BranchNotFound, BranchAlreadyExists, WriteRequired, Oversized, InvalidPath, InvalidNodeHierarchy,
    InvalidArguments, AddressNotFound, PayloadNotFound, AlreadyLinked, LayerNotFound, Disconnected, NoRemote,
    NotAuthenticated, NotAuthorized, NotSupported, SlowDown, Maintenance, BranchAdvanced, Conflict,
    DeleteCurrent, DeleteDefault, DeleteProtected, Divergent, IdenticalMetadata, LinkPathNotFound,
    LocalModifications, LockNotFound, LockNotOwned, MaxHistorySearchDepth, NotALayer, NotALink, NotConnected,
    NothingStaged, RepositoryAlreadyExists, RepositoryNotFound, SharedStoreNotFound, TokenNotFound,
    MissingIdentity, Internal);

// the link module and link reset
VARN_FULL_ERROR_SET(LinkError, NodeNotFound, LinkNotFound, NotFound, FileNotFound, RevisionNotFound,
    BranchNotFound, WriteRequired, Oversized, InvalidPath, InvalidNodeHierarchy, AddressNotFound,
    PayloadNotFound, Disconnected, NothingStaged, BranchAdvanced, Conflict, InvalidArguments, AlreadyLinked,
    LayerNotFound, SlowDown, NotAuthorized, NotAuthenticated, Maintenance, NoRemote, NotSupported,
    LinkPathNotFound, NotALink, NotALayer, BranchAlreadyExists, DeleteCurrent, DeleteDefault,
    DeleteProtected, Divergent, IdenticalMetadata, LocalModifications, LockNotFound, LockNotOwned,
    MaxHistorySearchDepth, NotConnected, RepositoryAlreadyExists, RepositoryNotFound, SharedStoreNotFound,
    TokenNotFound, MissingIdentity, Internal);

// the layer module
VARN_FULL_ERROR_SET(LayerError, AlreadyLinked, LayerNotFound, LocalModifications, InvalidArguments,
    Disconnected, SlowDown, NotAuthorized, NotAuthenticated, Maintenance, NotFound, NoRemote, NotSupported,
    WriteRequired, AddressNotFound, BranchAdvanced, BranchAlreadyExists, BranchNotFound, Conflict,
    DeleteCurrent, DeleteDefault, DeleteProtected, Divergent, FileNotFound, IdenticalMetadata,
    InvalidNodeHierarchy, InvalidPath, LinkNotFound, LinkPathNotFound, LockNotFound, LockNotOwned,
    MaxHistorySearchDepth, NodeNotFound, NotALayer, NotALink, NotConnected, NothingStaged, Oversized,
    PayloadNotFound, RepositoryAlreadyExists, RepositoryNotFound, RevisionNotFound, SharedStoreNotFound,
    TokenNotFound, MissingIdentity, Internal);

// file dirty marking
VARN_FULL_ERROR_SET(DirtyError, AddressNotFound, InvalidArguments, InvalidNodeHierarchy, InvalidPath,
    LinkNotFound, NodeNotFound, NotFound, Oversized, RevisionNotFound, WriteRequired, Disconnected,
    Maintenance, NoRemote, NotAuthenticated, NotAuthorized, NotConnected, NotSupported, PayloadNotFound,
    SlowDown, AlreadyLinked, BranchAdvanced, BranchAlreadyExists, BranchNotFound, Conflict, DeleteCurrent,
    DeleteDefault, DeleteProtected, Divergent, FileNotFound, IdenticalMetadata, LayerNotFound,
    LinkPathNotFound, LocalModifications, LockNotFound, LockNotOwned, MaxHistorySearchDepth, NotALayer,
    NotALink, NothingStaged, RepositoryAlreadyExists, RepositoryNotFound, SharedStoreNotFound, TokenNotFound,
    MissingIdentity, Internal);

// file reset
VARN_FULL_ERROR_SET(ResetError, InvalidArguments, InvalidPath, RevisionNotFound, BranchNotFound,
    AddressNotFound, InvalidNodeHierarchy, LinkNotFound, NodeNotFound, NotFound, Oversized, WriteRequired,
    Disconnected, Maintenance, NoRemote, NotAuthenticated, NotAuthorized, NotConnected, NotSupported,
    PayloadNotFound, SlowDown, AlreadyLinked, BranchAdvanced, BranchAlreadyExists, Conflict, DeleteCurrent,
    DeleteDefault, DeleteProtected, Divergent, FileNotFound, IdenticalMetadata, LayerNotFound,
    LinkPathNotFound, LocalModifications, LockNotFound, LockNotOwned, MaxHistorySearchDepth, NotALayer,
    NotALink, NothingStaged, RepositoryAlreadyExists, RepositoryNotFound, SharedStoreNotFound, TokenNotFound,
    MissingIdentity, Internal);

// revision info
VARN_FULL_ERROR_SET(RevisionInfoError, AddressNotFound, Disconnected, FileNotFound, InvalidNodeHierarchy,
    InvalidPath, LinkNotFound, NodeNotFound, NotFound, Oversized, PayloadNotFound, RevisionNotFound,
    WriteRequired, InvalidArguments, Maintenance, NoRemote, NotAuthenticated, NotAuthorized, NotConnected,
    NotSupported, SlowDown, AlreadyLinked, BranchAdvanced, BranchAlreadyExists, BranchNotFound, Conflict,
    DeleteCurrent, DeleteDefault, DeleteProtected, Divergent, IdenticalMetadata, LayerNotFound,
    LinkPathNotFound, LocalModifications, LockNotFound, LockNotOwned, MaxHistorySearchDepth, NotALayer,
    NotALink, NothingStaged, RepositoryAlreadyExists, RepositoryNotFound, SharedStoreNotFound, TokenNotFound,
    MissingIdentity, Internal);

// file lock status
VARN_FULL_ERROR_SET(LockStatusError, Disconnected, InvalidArguments, SlowDown, NotAuthorized,
    NotAuthenticated, Maintenance, NotFound, NoRemote, NotSupported, AddressNotFound, InvalidNodeHierarchy,
    InvalidPath, LinkNotFound, NodeNotFound, NotConnected, Oversized, PayloadNotFound, RevisionNotFound,
    WriteRequired, AlreadyLinked, BranchAdvanced, BranchAlreadyExists, BranchNotFound, Conflict,
    DeleteCurrent, DeleteDefault, DeleteProtected, Divergent, FileNotFound, IdenticalMetadata, LayerNotFound,
    LinkPathNotFound, LocalModifications, LockNotFound, LockNotOwned, MaxHistorySearchDepth, NotALayer,
    NotALink, NothingStaged, RepositoryAlreadyExists, RepositoryNotFound, SharedStoreNotFound, TokenNotFound,
    MissingIdentity, Internal);

// repository status
VARN_FULL_ERROR_SET(StatusError, NodeNotFound, LinkNotFound, NotFound, FileNotFound, RevisionNotFound,
    WriteRequired, Oversized, InvalidArguments, InvalidPath, InvalidNodeHierarchy, AddressNotFound,
    PayloadNotFound, AlreadyLinked, LayerNotFound, Disconnected, SlowDown, NotAuthorized, NotAuthenticated,
    Maintenance, NoRemote, NotSupported, BranchAdvanced, BranchAlreadyExists, BranchNotFound, Conflict,
    DeleteCurrent, DeleteDefault, DeleteProtected, Divergent, IdenticalMetadata, LinkPathNotFound,
    LocalModifications, LockNotFound, LockNotOwned, MaxHistorySearchDepth, NotALayer, NotALink, NotConnected,
    NothingStaged, RepositoryAlreadyExists, RepositoryNotFound, SharedStoreNotFound, TokenNotFound,
    MissingIdentity, Internal);

// file unstage
VARN_FULL_ERROR_SET(UnstageError, InvalidArguments, InvalidPath, InvalidNodeHierarchy, LinkNotFound,
    NodeNotFound, NotFound, RevisionNotFound, WriteRequired, AddressNotFound, Oversized, Disconnected,
    Maintenance, NoRemote, NotAuthenticated, NotAuthorized, NotConnected, NotSupported, PayloadNotFound,
    SlowDown, AlreadyLinked, BranchAdvanced, BranchAlreadyExists, BranchNotFound, Conflict, DeleteCurrent,
    DeleteDefault, DeleteProtected, Divergent, FileNotFound, IdenticalMetadata, LayerNotFound,
    LinkPathNotFound, LocalModifications, LockNotFound, LockNotOwned, MaxHistorySearchDepth, NotALayer,
    NotALink, NothingStaged, RepositoryAlreadyExists, RepositoryNotFound, SharedStoreNotFound, TokenNotFound,
    MissingIdentity, Internal);

// the dependency module: per-file dependency lists and their resolution
VARN_FULL_ERROR_SET(DependencyError, FileNotFound, InvalidArguments, NodeNotFound, LinkNotFound, NotFound,
    WriteRequired, Oversized, InvalidPath, AddressNotFound, PayloadNotFound, Disconnected,
    InvalidNodeHierarchy, Maintenance, NoRemote, NotAuthenticated, NotAuthorized, NotConnected, NotSupported,
    RevisionNotFound, SlowDown, AlreadyLinked, BranchAdvanced, BranchAlreadyExists, BranchNotFound, Conflict,
    DeleteCurrent, DeleteDefault, DeleteProtected, Divergent, IdenticalMetadata, LayerNotFound,
    LinkPathNotFound, LocalModifications, LockNotFound, LockNotOwned, MaxHistorySearchDepth, NotALayer,
    NotALink, NothingStaged, RepositoryAlreadyExists, RepositoryNotFound, SharedStoreNotFound, TokenNotFound,
    MissingIdentity, Internal);

// registering a working copy's instance while the local store is created
VARN_ERROR_SET(InstanceRegistrationError, WriteRequired, NodeNotFound, LinkNotFound, NotFound, FileNotFound,
    Oversized, InvalidPath, AddressNotFound, PayloadNotFound, Disconnected, Internal);

// the engine's login operation
VARN_ERROR_SET(LoginError, Disconnected, SlowDown, NotAuthorized, NotAuthenticated, Maintenance, NotFound,
    NoRemote, NotSupported, Oversized, TokenNotFound, Internal);

// Narrower sets: only the kinds their operations can raise, and Internal.

// the immutable-content module: content and fragments by address through the storage layer
VARN_ERROR_SET(StoreError, AddressNotFound, PayloadNotFound, Disconnected, Maintenance, NoRemote,
    NotAuthenticated, NotAuthorized, NotConnected, NotFound, NotSupported, Oversized, SlowDown, Internal);

// reading, parsing and writing metadata records
VARN_ERROR_SET(MetadataError, InvalidArguments, FileNotFound, Oversized, NodeNotFound, LinkNotFound,
    NotFound, WriteRequired, InvalidPath, AddressNotFound, PayloadNotFound, Disconnected, SlowDown,
    Maintenance, NoRemote, NotAuthenticated, NotAuthorized, NotConnected, NotSupported, Internal);

// the shared-store and global configuration code
VARN_ERROR_SET(SharedStoreError, SharedStoreNotFound, AddressNotFound, Disconnected, InvalidPath,
    Maintenance, NoRemote, NotAuthenticated, NotAuthorized, NotFound, NotSupported, Oversized,
    PayloadNotFound, SlowDown, Internal);

// the file lock status query
VARN_ERROR_SET(FileLockQueryError, Disconnected, InvalidArguments, SlowDown, NotAuthorized, NotAuthenticated,
    Maintenance, NotFound, NoRemote, NotSupported, InvalidPath, Oversized, Internal);

// connecting to a remote, the authorization exchange and the user-id lookup
VARN_ERROR_SET(UserInfoError, Disconnected, NotAuthenticated, NotAuthorized, NoRemote, Maintenance, NotFound,
    NotSupported, Oversized, SlowDown, Internal);

// loading, storing and (de)serialising a working copy's anchors
VARN_ERROR_SET(AnchorError, InvalidArguments, WriteRequired, Internal);

// reading a node's name from its node block's name table
VARN_ERROR_SET(NodeNameError, InvalidArguments, Oversized, Internal);

// resolving a repository path against the working directory
VARN_ERROR_SET(PathError, InvalidPath, Internal);

// Sets whose only kind is Internal. Their failures reach callers wrapped whole
// as the source of the caller's Internal.

// the global configuration and its default shared store
VARN_ERROR_SET(GlobalConfigError, Internal);
// writing a shared store's own configuration
VARN_ERROR_SET(SharedStoreConfigError, Internal);
// deserialising the name table of a node block
VARN_ERROR_SET(NameTableError, Internal);

}  // namespace varn_revision
