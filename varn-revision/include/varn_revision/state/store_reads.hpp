#pragma once
// The store half of loading a revision state's pieces: each function reads
// one piece through the immutable-content seam (`immutable::ContentReader`),
// maps the store's failures as the state's loaders report them, and decodes
// the bytes with the pure format functions. Nothing here caches or locks:
// the in-memory state builds its on-demand loading on these.
//
// Every piece is read at its hash with a zero context; an all-zero hash is
// an absent piece and is answered without touching the store.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "varn_base/hash.hpp"
#include "varn_revision/error.hpp"
#include "varn_revision/immutable/record.hpp"
#include "varn_revision/state/links.hpp"
#include "varn_revision/state/node_block.hpp"
#include "varn_revision/state/state_header.hpp"
#include "varn_revision/state/tree_record.hpp"

namespace varn_revision::state {

using immutable::ContentReader;

// The state record under `signature`. A zero signature gives the empty
// header (nothing read). A missing record is `NotFound`, the store's
// `SlowDown` passes through with its trace, any other failure (a record of
// another size included) is `Internal` "Failed to read state data"; then the
// checks of `decode_state_header`.
std::expected<DecodedStateHeader, EngineError> read_state_record(const ContentReader& reader,
                                                                 const varn_base::Hash& signature);

// The tree record under `hash`; a zero hash gives the empty tree. A failed
// read keeps its kind under "Failed to deserialize tree"; then the checks of
// `decode_tree_record`.
std::expected<TreeRecord, EngineError> read_tree_record(const ContentReader& reader, const varn_base::Hash& hash);

// A node block list or file metadata block list, read whole and fitted to
// `block_count` entries (`fit_block_list`). A zero hash gives an empty list.
// A failed read keeps its kind under "Failed to deserialize node block list".
std::expected<std::vector<uint8_t>, EngineError> read_block_list(const ContentReader& reader,
                                                                 const varn_base::Hash& hash, uint32_t block_count);

// Supplies the state's legacy name table when a converted block first needs
// it (loaded once per state by the caller).
using LegacyNamesSource = std::function<std::expected<const NameTable*, EngineError>()>;

struct LoadedNodeBlock {
    std::unique_ptr<node::NodeBlockData> data;
    // Set for blocks that come with their names: a new empty block and a
    // block converted from the inline-name layout. Otherwise the names are
    // read later by the hash in the block's header (`read_block_names`).
    std::optional<node::NameTable> names;
    bool from_storage = false;   // read from the store (not made empty)
    bool converted_v2 = false;   // the caller logs the conversion
};

// Node block `block_number` stored under `hash`. A zero hash gives a new
// empty block. Otherwise the layouts are tried by size: 49,280 bytes (a
// version of 2 or more is refused), then 65,440 (converted with its names),
// then 45,184 (converted). Only a piece of another size moves on to the next
// layout; any other failed read (missing piece, `SlowDown`, transport) ends
// the load at once with its kind kept, under "Deserialize node block
// failed", as does the last read when no layout fits.
std::expected<LoadedNodeBlock, EngineError> read_node_block(const ContentReader& reader, const varn_base::Hash& hash,
                                                            uint64_t block_number, const LegacyNamesSource& legacy);

// A block's name table (at most 4 MiB) by the hash in its header; a zero
// hash is an empty table. A failed read keeps its kind under "Deserialize
// deprecated name table failed".
std::expected<node::NameTable, EngineError> read_block_names(const ContentReader& reader,
                                                             const varn_base::Hash& name_table_hash);

// The legacy name table under the tree's hash; a zero hash gives the empty
// table. Failures carry "deserializing name table", "reading name table
// entry buffer" or "reading name table data buffer"; the state adds "Failed
// to deserialize name table" when it forwards them.
std::expected<NameTable, NameTableError> read_legacy_name_table(const ContentReader& reader,
                                                                const varn_base::Hash& hash);

// File metadata block under `hash`: 65,568 bytes, or, when that read fails
// with the store's `Internal` kind (a piece of another size), the older
// 65,440-byte layout widened. A failure (the first read's) becomes
// `Internal` under "Failed to deserialize file metadata block". A zero hash
// gives an empty block.
std::expected<FileMetadataBlock, EngineError> read_file_metadata_block(const ContentReader& reader,
                                                                       const varn_base::Hash& hash);

// The stored link list; a failure is `Internal` "Failed to read state data"
// with the store's error as its source.
std::expected<std::vector<LinkEntry>, EngineError> read_link_list(const ContentReader& reader,
                                                                  const varn_base::Hash& hash);
// The delta block's bytes; a failure is `Internal` "Failed to deserialize
// delta block" with the store's error as its source.
std::expected<std::vector<uint8_t>, EngineError> read_delta_block(const ContentReader& reader,
                                                                  const varn_base::Hash& hash);
// The link merge state; a failure is `Internal` "Failed to read link merge
// state" with the store's error as its source.
std::expected<std::vector<LinkMergeEntry>, EngineError> read_link_merge_state(const ContentReader& reader,
                                                                              const varn_base::Hash& hash);

}  // namespace varn_revision::state
