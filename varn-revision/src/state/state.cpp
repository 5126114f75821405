#include "varn_revision/state/state.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "varn_base/log.hpp"
#include "bounded_jobs.hpp"

namespace varn_revision::state {

namespace {
namespace kind = varn_error_set::kind;

EngineError invalid_block_index(uint64_t n) { return EngineError::from_error(fmt::format("Invalid block index: {}", n)); }

// Appends (block, n) unless block n is listed already; the bitset beside the
// ordered list answers that at once, however long the list grows.
template <class Handle>
void list_once(std::vector<std::pair<std::shared_ptr<Handle>, uint64_t>>& list, std::vector<bool>& listed,
               std::shared_ptr<Handle> block, uint64_t n) {
    if (n < listed.size() && listed[n]) return;
    if (n >= listed.size()) listed.resize(std::max<uint64_t>(n + 1, listed.size() * 2));
    listed[n] = true;
    list.emplace_back(std::move(block), n);
}

}  // namespace

// ---- handles ----

NodeBlockHandle::NodeBlockHandle(std::unique_ptr<node::NodeBlockData> data, std::optional<node::NameTable> names)
    : data_(std::move(data)), names_(names ? std::move(*names) : node::NameTable{}), names_loaded_(names.has_value()) {}

node::Node NodeBlockHandle::get_node(size_t slot) const {
    std::shared_lock lk(mu_);
    return data_->node(slot);
}

std::expected<std::string, NodeNameError> NodeBlockHandle::node_name(size_t slot) const {
    std::shared_lock lk(mu_);
    auto name = node::node_name(*data_, names_, slot);
    if (!name) return std::unexpected(std::move(name.error()));
    return std::string(*name);
}

void NodeBlockHandle::install_names(node::NameTable names) {
    std::unique_lock lk(mu_);
    if (names_loaded_.load(std::memory_order_relaxed)) return;  // another reader was first
    names_ = std::move(names);
    names_loaded_.store(true, std::memory_order_release);
}

NodeFileMetadata FileMetadataHandle::get_entry(size_t slot) const {
    std::shared_lock lk(mu_);
    return file_metadata_entry(block_, slot);
}

// ---- the state ----

std::shared_ptr<State> State::empty() { return std::shared_ptr<State>(new State()); }

std::expected<std::shared_ptr<State>, EngineError> State::read_state_data(const ContentReader& reader,
                                                                         const varn_base::Hash& signature) {
    if (signature.is_zero()) return empty();
    auto decoded = read_state_record(reader, signature);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    auto s = std::shared_ptr<State>(new State());
    s->header_ = decoded->header;
    s->signature_ = signature;
    s->update_name_hashes_ = decoded->update_name_hashes;
    return s;
}

void State::mark_modified() {
    std::unique_lock lk(header_mu_);
    header_.mark_modified();
}

std::expected<RevisionMetadata, EngineError> State::read_metadata(const metadata::ContentReader& reader) const {
    auto record = metadata::read(reader, header().metadata_address());
    if (!record) return std::unexpected(EngineError(varn_error_set::foreign_error(std::move(record.error()),
                                                                                  "Failed to deserialize metadata")));
    RevisionMetadata out;
    MetadataBlob::for_each(record->bytes(), out);
    return out;
}

Id16 State::metadata_branch(const metadata::ContentReader& reader) const {
    auto record = metadata::read(reader, header().metadata_address());
    if (!record) return {};
    auto branch = MetadataBlob::get_branch(record->bytes());
    if (!branch) return {};
    return branch->bytes;
}

std::expected<std::vector<LinkMergeEntry>, EngineError> State::read_link_merge_state(const ContentReader& reader,
                                                                                     const varn_base::Hash& hash) {
    return state::read_link_merge_state(reader, hash);
}

StateSummary State::summary(const Id16& repository) const {
    StateSummary out;
    out.repository = repository;
    out.signature = signature();
    StateHeader h = header();
    out.revision_number = h.revision_number();
    out.parent = h.parent();
    out.other_parent = h.other_parent();
    return out;
}

StateHeader State::header() const {
    std::shared_lock lk(header_mu_);
    return header_;
}

varn_base::Hash State::signature() const {
    std::shared_lock lk(tree_mu_);
    return signature_;
}

std::string State::debug_string() const { return "State(" + signature().fmt_hex() + ")"; }

bool State::update_name_hashes() const {
    std::shared_lock lk(tree_mu_);
    return update_name_hashes_;
}

std::expected<TreeRecord, EngineError> State::deserialize_tree(const ContentReader& reader) {
    if (auto loaded = loaded_tree()) return *loaded;
    varn_base::Hash hash = header().tree_address();
    if (hash.is_zero()) {
        std::unique_lock lk(tree_mu_);
        if (!tree_) {
            tree_ = TreeRecord::empty_tree();
            node_blocks_.emplace_back();  // the slot of block 0
        }
        return *tree_;
    }
    auto read = read_tree_record(reader, hash);
    if (!read) return std::unexpected(std::move(read.error()));
    std::unique_lock lk(tree_mu_);
    if (!tree_) tree_ = *read;
    return *tree_;
}

std::shared_ptr<NodeBlockHandle> State::enter_block(std::shared_ptr<NodeBlockHandle> made, uint64_t n, uint32_t count,
                                                    bool from_storage, bool cache) {
    std::unique_lock lk(tree_mu_);
    if (n >= node_blocks_.size()) node_blocks_.resize(std::max<uint64_t>(count, n + 1));
    if (auto live = node_blocks_[n].lock()) return live;
    // A block of a version-1 state is written again with new name hashes.
    if (from_storage && update_name_hashes_) list_once(modified_node_blocks_, modified_node_listed_, made, n);
    node_blocks_[n] = made;
    if (cache) {
        if (recent_blocks_.size() < kRecentBlocks)
            recent_blocks_.push_back(made);
        else
            recent_blocks_[recent_cursor_++ % kRecentBlocks] = made;
    }
    return made;
}

std::expected<std::shared_ptr<NodeBlockHandle>, EngineError> State::node_block(const ContentReader& reader,
                                                                               uint64_t n) {
    if (auto live = loaded_node_block(n)) return live;
    auto tree = deserialize_tree(reader);
    if (!tree) return std::unexpected(std::move(tree.error()));
    const uint32_t count = tree->block_count();
    if (n >= count) return std::unexpected(invalid_block_index(n));

    std::shared_ptr<const std::vector<uint8_t>> list;
    {
        std::shared_lock lk(tree_mu_);
        list = node_block_list_;
    }
    if (n >= block_list_entries(*list)) {
        std::lock_guard load(node_block_list_load_);
        {
            std::shared_lock lk(tree_mu_);
            list = node_block_list_;
        }
        if (n >= block_list_entries(*list)) {
            if (tree->node_block_list_hash().is_zero()) {
                // Nothing was ever stored: every block starts empty.
                auto made = std::make_shared<NodeBlockHandle>(node::NodeBlockData::new_empty(n), node::NameTable{});
                return enter_block(std::move(made), n, count, false, false);
            }
            auto read = read_block_list(reader, tree->node_block_list_hash(), count);
            if (!read) return std::unexpected(std::move(read.error()));
            list = std::make_shared<const std::vector<uint8_t>>(std::move(*read));
            std::unique_lock lk(tree_mu_);
            node_block_list_ = list;
        }
    }
    if (n >= block_list_entries(*list)) return std::unexpected(invalid_block_index(n));

    const varn_base::Hash entry = block_list_entry(*list, n);
    // A stored block's file metadata block is fetched beside it, so that its
    // later load finds the content at hand; the fetch ends (or is dropped
    // unstarted) before this load returns, whatever the load's outcome.
    std::optional<detail::SideJob> read_ahead;
    if (!entry.is_zero() && !tree->file_metadata_block_list_hash().is_zero())
        read_ahead.emplace([this, &reader, n, count, list_hash = tree->file_metadata_block_list_hash()] {
            read_file_metadata_ahead(reader, n, count, list_hash);
        });
    auto loaded = read_node_block(reader, entry, n,
                                  [&]() -> std::expected<const NameTable*, EngineError> {
                                      auto table = legacy_name_table(reader);
                                      if (!table) return std::unexpected(std::move(table.error()));
                                      return table->get();
                                  });
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (loaded->converted_v2)
        varn_base::log::write(varn_base::log::kDebug, "varn_revision::node",
                              "Converting v2 block data format when deserializing block");
    auto made = std::make_shared<NodeBlockHandle>(std::move(loaded->data), std::move(loaded->names));
    return enter_block(std::move(made), n, count, loaded->from_storage, true);
}

void State::read_file_metadata_ahead(const ContentReader& reader, uint64_t n, uint32_t count,
                                     const varn_base::Hash& list_hash) {
    std::shared_ptr<const std::vector<uint8_t>> list;
    {
        std::shared_lock lk(tree_mu_);
        if (n < file_metadata_blocks_.size() && !file_metadata_blocks_[n].expired()) return;
        list = file_metadata_block_list_;
    }
    if (n >= block_list_entries(*list)) {
        if (list_hash.is_zero()) return;
        auto read = read_block_list(reader, list_hash, count);
        if (!read) return;
        list = std::make_shared<const std::vector<uint8_t>>(std::move(*read));
        // Kept unless a list that covers n arrived meanwhile (a load's, or a
        // newer one that serialize wrote): never step back to an older list.
        std::unique_lock lk(tree_mu_);
        if (n >= block_list_entries(*file_metadata_block_list_)) file_metadata_block_list_ = list;
    }
    if (n >= block_list_entries(*list)) return;
    const varn_base::Hash entry = block_list_entry(*list, n);
    if (entry.is_zero()) return;
    // Read through the store and dropped: a store that fetches from the
    // remote keeps what it fetched.
    (void)reader(varn_base::Address::from_hash(entry), FileMetadataBlock::kSize);
}

std::shared_ptr<NodeBlockHandle> State::try_node_block(const ContentReader& reader, uint64_t n) {
    auto tree = deserialize_tree(reader);
    if (!tree || n >= tree->block_count()) return nullptr;
    auto block = node_block(reader, n);
    return block ? std::move(*block) : nullptr;
}

std::shared_ptr<NodeBlockHandle> State::loaded_node_block(uint64_t n) const {
    std::shared_lock lk(tree_mu_);
    return n < node_blocks_.size() ? node_blocks_[n].lock() : nullptr;
}

std::shared_ptr<FileMetadataHandle> State::loaded_file_metadata_block(uint64_t n) const {
    std::shared_lock lk(tree_mu_);
    return n < file_metadata_blocks_.size() ? file_metadata_blocks_[n].lock() : nullptr;
}

std::optional<TreeRecord> State::loaded_tree() const {
    std::shared_lock lk(tree_mu_);
    return tree_;
}

std::expected<std::shared_ptr<NodeBlockHandle>, EngineError> State::name_table(const ContentReader& reader,
                                                                               uint64_t n) {
    auto block = node_block(reader, n);
    if (!block) return block;
    auto& handle = *block;
    if (handle->names_loaded()) return block;
    varn_base::Hash hash;
    {
        std::shared_lock lk(handle->lock());
        hash = handle->data().name_table_hash();
    }
    auto names = read_block_names(reader, hash);
    if (!names) return std::unexpected(std::move(names.error()));
    handle->install_names(std::move(*names));
    return block;
}

std::shared_ptr<FileMetadataHandle> State::enter_file_metadata(std::shared_ptr<FileMetadataHandle> made, uint64_t n) {
    std::unique_lock lk(tree_mu_);
    if (n >= file_metadata_blocks_.size()) file_metadata_blocks_.resize(n + 1);
    if (auto live = file_metadata_blocks_[n].lock()) return live;
    file_metadata_blocks_[n] = made;
    return made;
}

std::expected<std::shared_ptr<FileMetadataHandle>, EngineError> State::file_metadata_block(
    const ContentReader& reader, uint64_t n) {
    if (auto live = loaded_file_metadata_block(n)) return live;
    auto tree = deserialize_tree(reader);
    if (!tree) return std::unexpected(std::move(tree.error()));
    const uint32_t count = tree->block_count();
    std::shared_ptr<const std::vector<uint8_t>> list;
    {
        std::unique_lock lk(tree_mu_);
        if (n < file_metadata_blocks_.size())
            if (auto live = file_metadata_blocks_[n].lock()) return live;
        if (n >= count) return std::unexpected(invalid_block_index(n));
        if (n >= file_metadata_blocks_.size()) file_metadata_blocks_.resize(count);
        list = file_metadata_block_list_;
    }
    if (n >= block_list_entries(*list)) {
        std::lock_guard load(file_metadata_list_load_);
        {
            std::shared_lock lk(tree_mu_);
            list = file_metadata_block_list_;
        }
        if (n >= block_list_entries(*list)) {
            if (tree->file_metadata_block_list_hash().is_zero())
                return enter_file_metadata(std::make_shared<FileMetadataHandle>(FileMetadataBlock::empty()), n);
            auto read = read_block_list(reader, tree->file_metadata_block_list_hash(), count);
            if (!read) return std::unexpected(std::move(read.error()));
            list = std::make_shared<const std::vector<uint8_t>>(std::move(*read));
            std::unique_lock lk(tree_mu_);
            file_metadata_block_list_ = list;
        }
    }
    auto block = read_file_metadata_block(reader, block_list_entry(*list, n));
    if (!block) return std::unexpected(std::move(block.error()));
    return enter_file_metadata(std::make_shared<FileMetadataHandle>(std::move(*block)), n);
}

std::expected<node::Node, EngineError> State::node(const ContentReader& reader, uint32_t id) {
    if (id == node::INVALID) return std::unexpected(EngineError::internal("Invalid node"));
    auto block = node_block(reader, node::block_of(id));
    if (!block) return std::unexpected(std::move(block.error()));
    return (*block)->get_node(node::slot_of(id));
}

std::expected<std::shared_ptr<const NameTable>, EngineError> State::legacy_name_table(const ContentReader& reader) {
    {
        std::shared_lock lk(tree_mu_);
        if (legacy_names_) return legacy_names_;
    }
    std::lock_guard load(legacy_names_load_);
    {
        std::shared_lock lk(tree_mu_);
        if (legacy_names_) return legacy_names_;
    }
    auto tree = deserialize_tree(reader);
    if (!tree) return std::unexpected(std::move(tree.error()));
    VARN_TRY(table, read_legacy_name_table(reader, tree->legacy_name_table_hash()), "Failed to deserialize name table");
    auto shared = std::make_shared<const NameTable>(std::move(table));
    std::unique_lock lk(tree_mu_);
    if (!legacy_names_) legacy_names_ = shared;
    return legacy_names_;
}

std::expected<std::vector<uint8_t>, EngineError> State::read_delta_block(const ContentReader& reader) {
    auto tree = deserialize_tree(reader);
    if (!tree) return std::unexpected(std::move(tree.error()));
    return state::read_delta_block(reader, tree->delta_block_hash());
}

std::expected<void, EngineError> State::set_delta_block(const varn_base::Hash& hash, uint32_t count) {
    std::unique_lock lk(tree_mu_);
    if (!tree_) return std::unexpected(EngineError::internal("Tree not loaded"));
    tree_->set_delta_block(hash, count);
    return {};
}

std::expected<std::vector<LinkEntry>, EngineError> State::read_stored_links(const ContentReader& reader) const {
    return read_link_list(reader, header().link_list_hash());
}

std::expected<std::vector<LinkEntry>, EngineError> State::take_link_list(const ContentReader& reader) {
    auto stored = read_stored_links(reader);
    if (!stored) return stored;
    std::unique_lock lk(tree_mu_);
    if (links_) {
        auto held = std::move(*links_);
        links_.reset();
        return held;
    }
    return stored;
}

void State::put_link_list(std::vector<LinkEntry> links) {
    std::unique_lock lk(tree_mu_);
    links_ = std::move(links);
}

std::expected<LinkEntry, EngineError> State::find_link_entry(const ContentReader& reader, const Id16& repository,
                                                             uint32_t link_node) {
    std::optional<std::vector<LinkEntry>> links;
    {
        std::shared_lock lk(tree_mu_);
        links = links_;
    }
    if (!links) {
        auto stored = read_stored_links(reader);
        if (!stored) return std::unexpected(std::move(stored.error()));
        links = std::move(*stored);
    }
    if (auto found = state::find_link_entry(*links, repository, link_node)) return *found;
    return varn_error_set::fail(kind::LinkNotFound{});
}

std::expected<void, EngineError> State::update_link(const ContentReader& reader, const Id16& repository,
                                                    uint32_t link_node, const varn_base::Hash& signature,
                                                    const Id16& branch) {
    varn_base::log::write(varn_base::log::kDebug, "varn_revision::state",
                          "Update link with ID {}, local node {}, new signature {}, new branch {}",
                          varn_base::encode_hex(repository), link_node, signature.fmt_hex(),
                          varn_base::encode_hex(branch));
    auto links = take_link_list(reader);
    if (!links) return std::unexpected(std::move(links.error()));
    bool found = false;
    for (auto& e : *links) {
        if (e.link_id == repository && e.link_node == link_node) {
            e.branch = branch;
            e.revision = signature;
            found = true;
            break;
        }
    }
    put_link_list(std::move(*links));
    if (!found) return varn_error_set::fail(kind::LinkNotFound{});
    return {};
}

void State::mark_node_block_modified(std::shared_ptr<NodeBlockHandle> block, uint64_t n) {
    std::unique_lock lk(tree_mu_);
    list_once(modified_node_blocks_, modified_node_listed_, std::move(block), n);
}

void State::mark_file_metadata_block_modified(std::shared_ptr<FileMetadataHandle> block, uint64_t n) {
    std::unique_lock lk(tree_mu_);
    list_once(modified_file_metadata_blocks_, modified_file_metadata_listed_, std::move(block), n);
}

std::vector<uint64_t> State::modified_node_blocks() const {
    std::shared_lock lk(tree_mu_);
    std::vector<uint64_t> out;
    for (const auto& [held, n] : modified_node_blocks_) out.push_back(n);
    return out;
}

std::vector<uint64_t> State::modified_file_metadata_blocks() const {
    std::shared_lock lk(tree_mu_);
    std::vector<uint64_t> out;
    for (const auto& [held, n] : modified_file_metadata_blocks_) out.push_back(n);
    return out;
}

std::expected<std::pair<uint64_t, std::shared_ptr<NodeBlockHandle>>, EngineError> State::allocate_block() {
    std::shared_ptr<NodeBlockHandle> made;
    uint64_t b;
    {
        std::unique_lock lk(tree_mu_);
        // Numbered past every block the tree counts, not only past those
        // loaded so far: a stored block must never be replaced by a new one.
        b = node_blocks_.size();
        if (tree_) b = std::max<uint64_t>(b, tree_->block_count());
        if (b >= kMaxBlockCount)
            return varn_error_set::fail(
                kind::Oversized{fmt::format("tree block count limit reached: {}", kMaxBlockCount)});
        made = std::make_shared<NodeBlockHandle>(node::NodeBlockData::new_empty(b), node::NameTable{});
        node_blocks_.resize(b);
        node_blocks_.push_back(made);
        uint32_t previous_head = node::INVALID;
        if (tree_) {
            previous_head = tree_->free_block_head();
            tree_->set_block_count(static_cast<uint32_t>(b + 1));
            tree_->set_free_block_head(static_cast<uint32_t>(b));
        }
        std::unique_lock block_lk(made->lock());
        made->data().set_next_free_block(previous_head);
        made->data().set_flags(made->data().flags() | node::BlockFlags::Modified);
    }
    mark_node_block_modified(made, b);
    return std::pair{b, made};
}

void State::push_free_block(uint64_t n, const std::shared_ptr<NodeBlockHandle>& block) {
    bool newly_modified = false;
    {
        std::unique_lock lk(tree_mu_);
        if (!tree_ || tree_->free_block_head() == n) return;
        const uint32_t previous_head = tree_->free_block_head();
        tree_->set_free_block_head(static_cast<uint32_t>(n));
        std::unique_lock block_lk(block->lock());
        block->data().set_next_free_block(previous_head);
        newly_modified = !(block->data().flags() & node::BlockFlags::Modified);
        block->data().set_flags(block->data().flags() | node::BlockFlags::Modified);
    }
    if (newly_modified) mark_node_block_modified(block, n);
}

std::optional<std::pair<uint64_t, std::shared_ptr<NodeBlockHandle>>> State::last_block_with_space() const {
    std::shared_ptr<NodeBlockHandle> last;
    uint64_t n;
    {
        std::shared_lock lk(tree_mu_);
        if (node_blocks_.empty()) return std::nullopt;
        n = node_blocks_.size() - 1;
        last = node_blocks_.back().lock();
        if (!last) return std::nullopt;
        std::shared_lock block_lk(last->lock());
        if (last->data().is_full()) return std::nullopt;
    }
    return std::pair{n, last};
}

uint64_t State::block_count() const {
    std::shared_lock lk(tree_mu_);
    uint64_t n = node_blocks_.size();
    if (tree_) n = std::max<uint64_t>(n, tree_->block_count());
    return n;
}

namespace {

std::expected<varn_base::Hash, EngineError> write_piece(const immutable::ContentWriter& writer,
                                                        std::span<const uint8_t> bytes, const char* message) {
    auto written = varn_error_set::context_foreign(immutable::write_content(writer, bytes, {}), message);
    if (!written) return std::unexpected(EngineError(std::move(written.error())));
    return written->hash;
}

}  // namespace

std::expected<std::vector<uint8_t>, EngineError> State::list_to_rewrite(const ContentReader& reader,
                                                                        bool node_blocks, const TreeRecord& tree) {
    const uint32_t count = tree.block_count();
    std::shared_ptr<const std::vector<uint8_t>> list;
    {
        std::shared_lock lk(tree_mu_);
        list = node_blocks ? node_block_list_ : file_metadata_block_list_;
    }
    const varn_base::Hash stored = node_blocks ? tree.node_block_list_hash() : tree.file_metadata_block_list_hash();
    // A list never read would start the new one from zeros and drop every
    // stored block that did not change: read it first.
    if (block_list_entries(*list) < count && !stored.is_zero()) {
        auto read = read_block_list(reader, stored, count);
        if (!read) return std::unexpected(std::move(read.error()));
        return std::move(*read);
    }
    std::vector<uint8_t> out(list->begin(), list->end());
    if (out.size() < size_t{count} * kBlockListEntrySize) out.resize(size_t{count} * kBlockListEntrySize, 0);
    return out;
}

std::expected<varn_base::Hash, EngineError> State::serialize_link_merge_state(
    const immutable::ContentWriter& writer, std::span<const LinkMergeEntry> entries) {
    auto h = write_piece(writer, encode_link_merge_state(entries), "Failed to serialize link merge state");
    if (!h) return h;
    with_header([&](StateHeader& hd) { hd.set_link_merge_state_address(*h); });
    return h;
}

namespace {

// What one serialization task leaves: the stored piece's hash, or why not.
struct PieceResult {
    std::optional<std::expected<varn_base::Hash, EngineError>> outcome;
};

// The outcome of a block stage: the last task error in block order, else a
// task that ended by throwing.
std::optional<EngineError> stage_failure(std::vector<PieceResult>& results, const std::vector<bool>& threw,
                                         const char* task_failure) {
    std::optional<EngineError> last;
    for (auto& r : results)
        if (r.outcome && !*r.outcome) last.emplace(std::move(r.outcome->error()));
    if (last) return last;
    for (bool t : threw)
        if (t) return EngineError::internal(task_failure);
    return std::nullopt;
}

}  // namespace

std::expected<varn_base::Hash, EngineError> State::serialize_node_block(const ContentReader& reader,
                                                                        const immutable::ContentWriter& writer,
                                                                        NodeBlockHandle& block) {
    if (!block.names_loaded()) {
        varn_base::Hash stored_names;
        {
            std::shared_lock lk(block.lock());
            stored_names = block.data().name_table_hash();
        }
        auto read = read_block_names(reader, stored_names);
        if (!read) return std::unexpected(std::move(read.error()));
        block.install_names(std::move(*read));
    }
    std::vector<uint8_t> names;
    {
        std::unique_lock lk(block.lock());
        node::compact_names(block.data(), block.names());
        names = block.names().bytes;
    }
    varn_base::Hash names_hash;
    if (!names.empty()) {
        auto h = write_piece(writer, names, "Failed to serialize node block");
        if (!h) return h;
        names_hash = *h;
    }
    std::vector<uint8_t> image;
    {
        std::unique_lock lk(block.lock());
        block.data().set_name_table_hash(names_hash);
        image = node::encode_node_block(block.data(), names_hash);
    }
    return write_piece(writer, image, "Failed to serialize node block");
}

std::expected<varn_base::Hash, EngineError> State::serialize_file_metadata_block(
    const immutable::ContentWriter& writer, const FileMetadataHandle& block) {
    std::vector<uint8_t> image;
    {
        std::shared_lock lk(block.lock());
        image = encode_file_metadata_block(block.block());
    }
    return write_piece(writer, image, "Failed to serialize file metadata block");
}

std::expected<void, EngineError> State::mark_all_blocks_for_rewrite(const ContentReader& reader, size_t width) {
    varn_base::log::write(varn_base::log::kInfo, "varn_revision::state", "Updating all state block name hashes");
    // The tree first: before it is loaded the block table may be empty.
    auto tree = deserialize_tree(reader);
    if (!tree) return std::unexpected(std::move(tree.error()));
    const uint64_t n = block_count();
    size_t listed_before;
    {
        std::shared_lock lk(tree_mu_);
        listed_before = modified_node_blocks_.size();
    }
    // Loaded side by side (a stored block of this state lists itself as it
    // is entered, in whatever order the loads finish).
    std::vector<std::optional<std::expected<std::shared_ptr<NodeBlockHandle>, EngineError>>> loaded(n);
    auto threw = detail::run_bounded(n, width, [&](size_t i) { loaded[i] = node_block(reader, i); });
    for (size_t i = 0; i < n; ++i) {
        if (threw[i]) return std::unexpected(EngineError::internal("Task failure"));
        if (!*loaded[i]) return std::unexpected(std::move(loaded[i]->error()));
    }
    for (size_t i = 0; i < n; ++i) {
        auto& block = **loaded[i];
        {
            std::unique_lock lk(block->lock());
            block->data().set_flags(block->data().flags() | node::BlockFlags::Modified);
        }
        mark_node_block_modified(block, i);
    }
    // The list's order decides the free-block list, so what this pass added
    // goes in block order, whatever the timing of the loads.
    std::unique_lock lk(tree_mu_);
    std::sort(modified_node_blocks_.begin() + std::ptrdiff_t(std::min(listed_before, modified_node_blocks_.size())),
              modified_node_blocks_.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return {};
}

std::expected<varn_base::Hash, EngineError> State::serialize(const ContentReader& reader,
                                                             const immutable::ContentWriter& writer, size_t width) {
    if (!is_modified()) return signature();

    // A state read from a version-1 record is written back whole.
    if (update_name_hashes()) {
        if (auto marked = mark_all_blocks_for_rewrite(reader, width); !marked)
            return std::unexpected(std::move(marked.error()));
    }

    std::vector<std::pair<std::shared_ptr<NodeBlockHandle>, uint64_t>> blocks;
    std::vector<std::pair<std::shared_ptr<FileMetadataHandle>, uint64_t>> metadata;
    {
        std::shared_lock lk(tree_mu_);
        blocks = modified_node_blocks_;
        metadata = modified_file_metadata_blocks_;
    }
    auto tree_read = deserialize_tree(reader);
    if (!tree_read) return std::unexpected(std::move(tree_read.error()));
    const TreeRecord tree = *tree_read;

    if (!blocks.empty()) {
        varn_base::log::write(varn_base::log::kDebug, "varn_revision::state", "Serializing {} dirty blocks",
                              blocks.size());
        // A block that regained a free slot while full goes to the head of the
        // free-block list, in list order. This updates the state's own tree
        // (not a copy that is stored back later), so a block allocated
        // meanwhile keeps its count and its place in the list.
        for (auto& [block, b] : blocks) {
            bool regained;
            {
                std::shared_lock lk(block->lock());
                regained = block->data().flags() & node::BlockFlags::RegainedFree;
            }
            if (!regained) continue;
            std::unique_lock lk(tree_mu_);
            if (!tree_ || tree_->free_block_head() == b) continue;
            std::unique_lock block_lk(block->lock());
            block->data().set_next_free_block(tree_->free_block_head());
            tree_->set_free_block_head(static_cast<uint32_t>(b));
        }
        auto list = list_to_rewrite(reader, true, tree);
        if (!list) return std::unexpected(std::move(list.error()));
        std::vector<PieceResult> results(blocks.size());
        auto threw = detail::run_bounded(blocks.size(), width, [&](size_t i) {
            results[i].outcome = serialize_node_block(reader, writer, *blocks[i].first);
        });
        if (auto failed = stage_failure(results, threw, "Failed to serialize node block task"))
            return std::unexpected(std::move(*failed));
        for (size_t i = 0; i < blocks.size(); ++i) {
            const uint64_t b = blocks[i].second;
            if (b < tree.block_count()) le::store_hash(list->data() + b * kBlockListEntrySize, **results[i].outcome);
        }
        auto list_hash = write_piece(writer, *list, "Failed to serialize node block list");
        if (!list_hash) return std::unexpected(std::move(list_hash.error()));
        std::unique_lock lk(tree_mu_);
        tree_->set_node_block_list_hash(*list_hash);
        node_block_list_ = std::make_shared<const std::vector<uint8_t>>(std::move(*list));
    }

    if (!metadata.empty()) {
        auto list = list_to_rewrite(reader, false, tree);
        if (!list) return std::unexpected(std::move(list.error()));
        std::vector<PieceResult> results(metadata.size());
        auto threw = detail::run_bounded(metadata.size(), width, [&](size_t i) {
            results[i].outcome = serialize_file_metadata_block(writer, *metadata[i].first);
        });
        if (auto failed = stage_failure(results, threw, "Failed to serialize file metadata block task"))
            return std::unexpected(std::move(*failed));
        for (size_t i = 0; i < metadata.size(); ++i) {
            const uint64_t b = metadata[i].second;
            if (b < tree.block_count()) le::store_hash(list->data() + b * kBlockListEntrySize, **results[i].outcome);
        }
        auto list_hash = write_piece(writer, *list, "Failed to serialize file metadata block list");
        if (!list_hash) return std::unexpected(std::move(list_hash.error()));
        std::unique_lock lk(tree_mu_);
        tree_->set_file_metadata_block_list_hash(*list_hash);
        file_metadata_block_list_ = std::make_shared<const std::vector<uint8_t>>(std::move(*list));
    }

    std::optional<std::vector<LinkEntry>> links;
    {
        std::shared_lock lk(tree_mu_);
        links = links_;
    }
    if (links) {
        auto bytes = encode_link_list(*links);
        varn_base::Hash h = varn_base::Hash::of(bytes);
        if (h != header().link_list_hash()) {
            if (links->empty()) {
                varn_base::log::write(varn_base::log::kDebug, "varn_revision::state",
                                      "Link list empty, write default hash");
                h = {};
            } else {
                auto written = write_piece(writer, bytes, "Failed to serialize link list");
                if (!written) return std::unexpected(std::move(written.error()));
                h = *written;
            }
            varn_base::log::write(varn_base::log::kDebug, "varn_revision::state", "Serialized link list to {}",
                                  h.fmt_hex());
            with_header([&](StateHeader& hd) {
                hd.set_link_list_hash(h);
                hd.mark_modified();
            });
        }
    }

    std::optional<TreeRecord> current;
    {
        std::shared_lock lk(tree_mu_);
        current = tree_;
    }
    if (current && current->is_changed()) {
        auto h = write_piece(writer, current->bytes, "Failed to serialize tree");
        if (!h) return std::unexpected(std::move(h.error()));
        with_header([&](StateHeader& hd) {
            hd.set_tree_address(*h);
            hd.mark_modified();
        });
    }

    StateHeader record = with_header([](StateHeader& hd) {
        hd = encode_state_header(hd);
        return hd;
    });
    auto h = write_piece(writer, record.bytes, "Failed to serialize state");
    if (!h) {
        // Still unwritten: a later call must write it rather than answer the
        // previous signature.
        mark_modified();
        return std::unexpected(std::move(h.error()));
    }
    bool registered_meanwhile;
    {
        std::unique_lock lk(tree_mu_);
        signature_ = *h;
        registered_meanwhile = modified_node_blocks_.size() > blocks.size() ||
                               modified_file_metadata_blocks_.size() > metadata.size();
    }
    // A block first changed while this write ran is not in it: the state
    // stays modified so that the next serialize writes it.
    if (registered_meanwhile) mark_modified();
    return *h;
}

}  // namespace varn_revision::state
