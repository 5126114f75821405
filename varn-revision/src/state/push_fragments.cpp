#include "varn_revision/state/push_fragments.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "varn_base/log.hpp"
#include "varn_base/runtime.hpp"
#include "varn_base/sync.hpp"
#include "varn_revision/branch/lookup.hpp"
#include "varn_revision/metadata.hpp"
#include "varn_revision/state/anchors.hpp"
#include "varn_revision/state/fan_out.hpp"
#include "varn_revision/state/store_reads.hpp"
#include "varn_storage/fragment_list.hpp"
#include "varn_storage/hash_file.hpp"

namespace varn_revision::state::push {

using varn_base::Address;
using varn_base::Hash;
using varn_base::Task;

namespace {

constexpr std::string_view kLogTarget = "varn_revision::state";
constexpr uint32_t kDebug = 2;
constexpr uint32_t kListFlag = 0x1;
constexpr uint32_t kOnRemoteFlag = 0x40000;
// The most a block list can name: one hash per block of the largest tree.
constexpr uint64_t kBlockListMax = 1'000'000ull * 32;
constexpr uint64_t kOlderBlockSize = 65'440;
constexpr uint64_t kOldestBlockSize = 45'184;

const std::shared_ptr<varn_base::sync::Semaphore>& expansion_slots() {
    static const auto slots = std::make_shared<varn_base::sync::Semaphore>(kExpansionStoreSlots);
    return slots;
}

void sort_unique(AddressList& list) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

bool is_slow_down(const varn_storage::StorageError& e) { return e.kind() == varn_error_set::Kind::SlowDown; }
bool is_slow_down(const varn_storage::FragmentError& e) { return e.kind() == varn_error_set::Kind::SlowDown; }

// What the store answers for one address, and the list entries when it is
// a list whose offsets increase. Store work only: runs under an expansion
// slot, never across a nested expansion.
struct Probe {
    bool held = false;
    bool listed_remote = false;  // full match, received from the remote
    std::optional<AddressList> entries;
};

Task<std::expected<Probe, EngineError>> probe(PushSourceHandle source, Address address) {
    auto slot_wait = varn_base::sync::Semaphore::acquire_owned(expansion_slots());
    auto slot = co_await std::move(slot_wait);
    Probe out;
    auto query = source->context->immutable.get_metadata(source->context->repository_id, address, varn_storage::local::MatchFull);
    auto found = co_await std::move(query);
    if (!found) {
        if (is_slow_down(found.error()))
            co_return std::unexpected(
                varn_error_set::forward_error<EngineError>(std::move(found.error()), "querying fragment"));
        co_return out;
    }
    out.held = true;
    const uint32_t flags = found->first.flags;
    out.listed_remote = found->second == varn_storage::local::MatchFull && (flags & kOnRemoteFlag) != 0;
    if (!(flags & kListFlag)) co_return out;
    auto fetch = varn_storage::write::fetch_fragment(source->context->immutable, source->context->repository_id, address);
    auto list = co_await std::move(fetch);
    if (!list) {
        if (is_slow_down(list.error()))
            co_return std::unexpected(
                varn_error_set::forward_error<EngineError>(std::move(list.error()), "loading fragment"));
        co_return out;
    }
    // A list covers [its first offset, that + its content size).
    const varn_storage::FragmentListView view(list->payload.span());
    const uint64_t first = view.empty() ? 0 : view.offset_content(0);
    if (list->fragment.size_content > UINT64_MAX - first) co_return out;
    varn_storage::ListCursor cursor(list->payload.span(), first, first + list->fragment.size_content, 0);
    AddressList entries;
    entries.reserve(cursor.size());
    while (auto span = cursor.next()) entries.push_back(Address{span->hash, address.context});
    if (cursor.broken()) co_return out;  // not a sound list
    out.entries = std::move(entries);
    co_return out;
}

std::expected<std::vector<uint8_t>, EngineError> read_list(const RepositoryHandle& repository, const Hash& hash) {
    auto bytes = repository->reader(Address::from_hash(hash), kBlockListMax);
    if (!bytes)
        return std::unexpected(varn_error_set::forward_error<EngineError>(std::move(bytes.error()),
                                                                          "Failed to deserialize node block list"));
    return std::move(*bytes);
}

AddressList cut_hashes(std::span<const uint8_t> bytes) {
    AddressList out;
    out.reserve(bytes.size() / 32);
    for (size_t i = 0; i + 32 <= bytes.size(); i += 32)
        out.push_back(Address::from_hash(Hash::from_slice(bytes.subspan(i, 32))));
    return out;
}

std::expected<AddressList, EngineError> block_addresses(const StateHandle& state, const RepositoryHandle& repository,
                                                        bool node_blocks) {
    auto tree = state->deserialize_tree(repository->reader);
    if (!tree) return std::unexpected(std::move(tree.error()));
    const Hash list = node_blocks ? tree->node_block_list_hash() : tree->file_metadata_block_list_hash();
    if (list.is_zero()) return AddressList{};
    auto bytes = read_list(repository, list);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return cut_hashes(*bytes);
}

// A spawned state job (store reads, locks) with its owned inputs.
template <class T, class F>
Task<std::expected<T, EngineError>> blocking_task(F job) {
    co_return co_await run_blocking<T>(std::move(job));
}

Task<std::expected<AddressList, EngineError>> sorted(Task<std::expected<AddressList, EngineError>> inner) {
    auto list = co_await std::move(inner);
    if (list) std::sort(list->begin(), list->end());
    co_return list;
}

Task<std::expected<AddressList, EngineError>> expanded_records(PushSourceHandle source, StateHandle state,
                                                               bool skip_remote_known) {
    auto records_job = run_blocking<AddressList>(
        [state, repository = source->repository] { return record_addresses(state, repository); });
    auto records = co_await std::move(records_job);
    if (!records) co_return records;
    auto expansion = expand_addresses(std::move(*records), source, skip_remote_known);
    co_return co_await sorted(std::move(expansion));
}

// One child of the walked directory to hand to a task.
struct Spawn {
    bool file = false;
    Address address;
    uint32_t base = node::INVALID;
    uint32_t walked = node::INVALID;
};
struct WalkPlan {
    std::vector<Spawn> spawns;
    std::optional<EngineError> held;  // a walked child whose record could not be read
};

std::expected<WalkPlan, EngineError> plan_walk(const StateHandle& from, const StateHandle& to,
                                               const RepositoryHandle& repository, uint32_t from_node,
                                               uint32_t to_node) {
    auto base = State::resolve_link(from, repository, from_node, false, false);
    auto walked = State::resolve_link(to, repository, to_node, false, false);
    if (!base) return std::unexpected(std::move(base.error()));
    if (!walked) return std::unexpected(std::move(walked.error()));
    // Base children by name hash, first in chain order among equal hashes.
    std::vector<std::pair<uint64_t, size_t>> index;
    index.reserve(base->entries.size());
    for (size_t i = 0; i < base->entries.size(); ++i) index.emplace_back(base->entries[i].name_hash, i);
    std::sort(index.begin(), index.end());
    WalkPlan plan;
    for (const ChildEntry& w : walked->entries) {
        auto record = walked->state->node(walked->repository->reader, w.node);
        if (!record) {
            plan.held.emplace(std::move(record.error()));
            break;
        }
        uint32_t base_id = node::INVALID;
        auto it = std::lower_bound(index.begin(), index.end(), std::pair<uint64_t, size_t>{w.name_hash, 0});
        if (it != index.end() && it->first == w.name_hash) {
            base_id = base->entries[it->second].node;
            auto base_record = base->state->node(base->repository->reader, base_id);
            if (!base_record) return std::unexpected(std::move(base_record.error()));
            if (base_record->address == record->address && base_id != 0 && base_id != node::INVALID) continue;
        }
        plan.spawns.push_back(Spawn{(record->flags & 0x0001) != 0, record->address, base_id, w.node});
    }
    return plan;
}

Task<std::expected<AddressList, EngineError>> expand_one(Address address, PushSourceHandle source,
                                                         bool skip_remote_known) {
    AddressList one{address};
    auto expansion = expand_addresses(std::move(one), std::move(source), skip_remote_known);
    co_return co_await std::move(expansion);
}

std::expected<std::vector<uint8_t>, EngineError> metadata_block_bytes(const RepositoryHandle& repository,
                                                                      const std::optional<Address>& address) {
    if (!address) return std::vector<uint8_t>(FileMetadataBlock::kSize, 0);
    auto block = read_file_metadata_block(repository->reader, address->hash);
    if (!block)
        return std::unexpected(
            varn_error_set::forward_error<EngineError>(std::move(block.error()), "Failed to deserialize metadata"));
    auto bytes = block->bytes();
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// The records of the changed entries of block `n` and the addresses they hold.
std::expected<std::pair<AddressList, AddressList>, EngineError> changed_records(const StateHandle& to,
                                                                                const RepositoryHandle& repository,
                                                                                uint64_t n, const Address& block,
                                                                                const std::optional<Address>& base) {
    auto base_bytes = metadata_block_bytes(repository, base);
    if (!base_bytes) return std::unexpected(std::move(base_bytes.error()));
    auto to_bytes = metadata_block_bytes(repository, block);
    if (!to_bytes) return std::unexpected(std::move(to_bytes.error()));
    auto handle = to->node_block(repository->reader, n);
    if (!handle) return std::unexpected(std::move(handle.error()));

    AddressList records;
    {
        std::shared_lock lk((*handle)->lock());
        const node::NodeBlockData& data = (*handle)->data();
        std::array<bool, 512> free{};
        uint32_t cur = data.free_head();
        for (uint32_t k = 0; k < data.free_count() && cur != 0xFFFFFFFFu; ++k) {
            const size_t slot = cur % 512;
            free[slot] = true;
            cur = data.node(slot).sibling;
        }
        for (size_t i = 0; i < 512; ++i) {
            const size_t at = FileMetadataBlock::kHeaderSize + 128 * i;
            const Hash entry = Hash::from_slice(std::span<const uint8_t>(*to_bytes).subspan(at, 32));
            const Hash before = Hash::from_slice(std::span<const uint8_t>(*base_bytes).subspan(at, 32));
            if (entry == before || entry.is_zero() || i >= data.used() || free[i]) continue;
            records.push_back(Address::from_hash(entry));
        }
    }
    AddressList contained;
    uint64_t counted = 0;
    for (const Address& record : records) {
        auto blob = metadata::read(repository->reader, record.hash);
        if (!blob)
            return std::unexpected(
                varn_error_set::forward_error<EngineError>(std::move(blob.error()), "Failed to deserialize metadata"));
        MetadataBlob::collect_addresses(blob->bytes(), contained, counted);
    }
    if (counted != contained.size()) return std::unexpected(EngineError::internal("Invalid metadata address"));
    return std::pair{std::move(records), std::move(contained)};
}

// Holds the first failure of a job that goes on after it.
struct FirstFailure {
    std::optional<EngineError> error;
    template <class T>
    std::optional<T> take(std::expected<T, EngineError>&& outcome) {
        if (outcome) return std::move(*outcome);
        if (!error) error.emplace(std::move(outcome.error()));
        return std::nullopt;
    }
};

template <class T>
Task<std::expected<T, EngineError>> awaited(varn_base::runtime::JoinHandle<std::expected<T, EngineError>> handle) {
    auto joined = co_await std::move(handle);
    co_return task_outcome<T>(std::move(joined));
}

using ListTask = varn_base::runtime::JoinHandle<std::expected<AddressList, EngineError>>;

// Awaits the "from" task, then the "to" task, of one pair of lists; a
// failure is held and its list is empty.
Task<std::pair<AddressList, AddressList>> await_pair(ListTask from, ListTask to, FirstFailure* failure) {
    auto from_done = awaited(std::move(from));
    AddressList from_list = failure->take(co_await std::move(from_done)).value_or(AddressList{});
    auto to_done = awaited(std::move(to));
    AddressList to_list = failure->take(co_await std::move(to_done)).value_or(AddressList{});
    co_return std::pair{std::move(from_list), std::move(to_list)};
}


// The hash of the current branch's metadata record; none when the current
// anchor or the branch's record cannot be loaded.
varn_base::Task<std::optional<Hash>> current_branch_metadata(repository::ContextHandle context) {
    auto anchor = co_await instance::load_current_anchor(context);
    if (!anchor) co_return std::nullopt;
    auto hash = co_await branch::load_branch_metadata(context, anchor->branch);
    if (!hash) co_return std::nullopt;
    co_return *hash;
}

}  // namespace

AddressList sorted_difference(const AddressList& from, const AddressList& to) {
    AddressList out;
    size_t i = 0;
    for (const Address& t : to) {
        while (i < from.size() && from[i] < t) ++i;
        if (i < from.size() && from[i] == t) continue;
        out.push_back(t);
    }
    return out;
}

Task<std::expected<std::optional<AddressList>, EngineError>> fragment_expansion_task(Address address,
                                                                                     PushSourceHandle source,
                                                                                     bool skip_remote_known,
                                                                                     uint32_t depth) {
    auto probing = probe(source, address);
    auto probed = co_await std::move(probing);
    if (!probed) co_return std::unexpected(std::move(probed.error()));
    if (!probed->held) co_return AddressList{address};
    AddressList out;
    if (probed->entries && depth < kMaxExpansionDepth) {
        auto nested = expand_addresses(std::move(*probed->entries), source, skip_remote_known, depth + 1);
        auto expanded = co_await std::move(nested);
        if (expanded)
            out = std::move(*expanded);
        else if (expanded.error().kind() == varn_error_set::Kind::SlowDown)
            co_return std::unexpected(std::move(expanded.error()));
    }
    if (skip_remote_known && probed->listed_remote) {
        if (out.empty()) co_return std::nullopt;
        co_return out;
    }
    out.push_back(address);
    co_return out;
}

Task<std::expected<AddressList, EngineError>> expand_addresses(AddressList addresses, PushSourceHandle source,
                                                               bool skip_remote_known, uint32_t depth) {
    AddressExpansion expand = [source, depth](Address a, RepositoryHandle, bool skip) {
        return fragment_expansion_task(a, source, skip, depth);
    };
    co_return co_await fan_out_tasks(std::move(addresses), source->repository, skip_remote_known, std::move(expand));
}

std::expected<AddressList, EngineError> record_addresses(const StateHandle& state, const RepositoryHandle& repository) {
    AddressList out;
    out.reserve(32);
    const StateHeader header = state->header();
    out.push_back(Address::from_hash(header.link_list_hash()));
    out.push_back(Address::from_hash(header.metadata_address()));
    out.push_back(Address::from_hash(header.tree_address()));
    auto tree = state->deserialize_tree(repository->reader);
    if (!tree) return std::unexpected(std::move(tree.error()));
    out.push_back(Address::from_hash(tree->node_block_list_hash()));
    out.push_back(Address::from_hash(tree->file_metadata_block_list_hash()));
    out.push_back(Address::from_hash(tree->delta_block_hash()));
    if (!tree->legacy_name_table_hash().is_zero()) out.push_back(Address::from_hash(tree->legacy_name_table_hash()));
    out.push_back(Address::from_hash(state->signature()));
    return out;
}

std::expected<AddressList, EngineError> node_block_addresses(const StateHandle& state,
                                                             const RepositoryHandle& repository) {
    return block_addresses(state, repository, true);
}

std::expected<AddressList, EngineError> file_metadata_block_addresses(const StateHandle& state,
                                                                      const RepositoryHandle& repository) {
    return block_addresses(state, repository, false);
}

std::expected<Hash, EngineError> read_name_block_address(const RepositoryHandle& repository, const Address& block) {
    auto bytes = repository->reader(block, kOlderBlockSize);
    if (!bytes)
        return std::unexpected(
            varn_error_set::forward_error<EngineError>(std::move(bytes.error()), "Failed to deserialize node block"));
    if (bytes->size() == node::NodeBlockData::kSize)
        return Hash::from_slice(std::span<const uint8_t>(*bytes).subspan(32, 32));
    // The older layouts keep their names with the block.
    if (bytes->size() == kOlderBlockSize || bytes->size() == kOldestBlockSize) return Hash{};
    return std::unexpected(EngineError::from_error(
        fmt::format("Failed to deserialize node block: a piece of {} bytes is no node block", bytes->size())));
}

Task<std::expected<AddressList, EngineError>> collect_name_block_fragments(PushSourceHandle source, AddressList blocks,
                                                                           bool skip_remote_known) {
    TaskSet<Hash> set;
    for (const Address& block : blocks) {
        set.spawn(blocking_task<Hash>(
            [repository = source->repository, block] { return read_name_block_address(repository, block); }));
    }
    AddressList names;
    names.reserve(blocks.size());
    blocks = AddressList{};
    auto drain = join_collect_all(set, [&names](Hash&& h) {
        if (!h.is_zero()) names.push_back(Address::from_hash(h));
    });
    auto drained = co_await std::move(drain);
    if (!drained) co_return std::unexpected(std::move(drained.error()));
    auto expansion = expand_addresses(std::move(names), source, skip_remote_known);
    co_return co_await sorted(std::move(expansion));
}

Task<std::expected<AddressList, EngineError>> collect_file_fragments(PushSourceHandle source, StateHandle from,
                                                                     StateHandle to, uint32_t from_node,
                                                                     uint32_t to_node, bool skip_remote_known) {
    auto planning = run_blocking<WalkPlan>([from, to, repository = source->repository, from_node, to_node] {
        return plan_walk(from, to, repository, from_node, to_node);
    });
    auto plan = co_await std::move(planning);
    if (!plan) co_return std::unexpected(std::move(plan.error()));
    TaskSet<AddressList> set;
    for (const Spawn& s : plan->spawns) {
        if (s.file)
            set.spawn(expand_one(s.address, source, skip_remote_known));
        else
            set.spawn(child_task<std::expected<AddressList, EngineError>>(&collect_file_fragments, source, from, to,
                                                                          s.base, s.walked, skip_remote_known));
    }
    AddressList out;
    auto drain = join_collect_all(set, [&out](AddressList&& list) { out.insert(out.end(), list.begin(), list.end()); });
    auto drained = co_await std::move(drain);
    if (plan->held) co_return std::unexpected(std::move(*plan->held));
    if (!drained) co_return std::unexpected(std::move(drained.error()));
    co_return out;
}

Task<std::expected<AddressList, EngineError>> file_metadata_blob_task(PushSourceHandle source, StateHandle to,
                                                                      uint64_t n, Address block,
                                                                      std::optional<Address> base,
                                                                      bool skip_remote_known) {
    auto reading =
        run_blocking<std::pair<AddressList, AddressList>>([to, repository = source->repository, n, block, base] {
            return changed_records(to, repository, n, block, base);
        });
    auto found = co_await std::move(reading);
    if (!found) co_return std::unexpected(std::move(found.error()));
    auto records_job = expand_addresses(std::move(found->first), source, skip_remote_known);
    auto records = co_await std::move(records_job);
    if (!records) co_return records;
    auto contained_job = expand_addresses(std::move(found->second), source, skip_remote_known);
    auto contained = co_await std::move(contained_job);
    if (!contained) co_return contained;
    records->insert(records->end(), contained->begin(), contained->end());
    sort_unique(*records);
    co_return records;
}

Task<std::expected<AddressList, EngineError>> collect_new_fragments(PushSourceHandle source, StateHandle from,
                                                                    StateHandle to, bool skip_remote_known) {
    namespace rt = varn_base::runtime;
    const RepositoryHandle repository = source->repository;
    auto from_records = rt::spawn(expanded_records(source, from, false));
    auto to_records = rt::spawn(expanded_records(source, to, skip_remote_known));
    auto from_blocks = rt::spawn(
        sorted(blocking_task<AddressList>([from, repository] { return node_block_addresses(from, repository); })));
    auto to_blocks = rt::spawn(
        sorted(blocking_task<AddressList>([to, repository] { return node_block_addresses(to, repository); })));
    auto from_metadata = rt::spawn(
        blocking_task<AddressList>([from, repository] { return file_metadata_block_addresses(from, repository); }));
    auto to_metadata = rt::spawn(
        blocking_task<AddressList>([to, repository] { return file_metadata_block_addresses(to, repository); }));
    auto files = rt::spawn(collect_file_fragments(source, from, to, 0, 0, skip_remote_known));

    FirstFailure failure;

    // Blocks.
    auto blocks_done = await_pair(std::move(from_blocks), std::move(to_blocks), &failure);
    auto [from_block_list, to_block_list] = co_await std::move(blocks_done);
    AddressList new_blocks;
    if (!failure.error) new_blocks = sorted_difference(from_block_list, to_block_list);
    varn_base::log::write(kDebug, kLogTarget, "Collecting fragments, from blocks {}, to blocks {} -> {} diff",
                          from_block_list.size(), to_block_list.size(), new_blocks.size());
    auto name_blocks = rt::spawn(collect_name_block_fragments(source, new_blocks, skip_remote_known));
    const size_t new_block_count = new_blocks.size();
    auto node_blocks = rt::spawn(sorted(expand_addresses(std::move(new_blocks), source, skip_remote_known)));

    // State records.
    auto records_done = await_pair(std::move(from_records), std::move(to_records), &failure);
    auto [from_record_list, to_record_list] = co_await std::move(records_done);
    AddressList new_records;
    if (!failure.error) new_records = sorted_difference(from_record_list, to_record_list);
    varn_base::log::write(kDebug, kLogTarget, "Collecting fragments, from state {}, to state new {} -> {} new",
                          from_record_list.size(), to_record_list.size(), new_records.size());

    // File metadata blocks, position by position.
    auto metadata_done = await_pair(std::move(from_metadata), std::move(to_metadata), &failure);
    auto [from_metadata_list, to_metadata_list] = co_await std::move(metadata_done);
    AddressList new_metadata_blocks;
    TaskSet<AddressList> blobs;
    if (!failure.error) {
        for (size_t i = 0; i < to_metadata_list.size(); ++i) {
            const Address& block = to_metadata_list[i];
            if (block.hash.is_zero()) continue;
            std::optional<Address> base;
            if (i < from_metadata_list.size()) {
                if (from_metadata_list[i] == block) continue;
                base = from_metadata_list[i];
            }
            new_metadata_blocks.push_back(block);
            blobs.spawn(file_metadata_blob_task(source, to, i, block, base, skip_remote_known));
        }
    }
    varn_base::log::write(
        kDebug, kLogTarget,
        "Collecting fragments, from file metadata {} blocks, to file metadata new {} blocks -> {} new blocks",
        from_metadata_list.size(), to_metadata_list.size(), new_metadata_blocks.size());

    auto node_blocks_done = awaited(std::move(node_blocks));
    AddressList node_block_fragments = failure.take(co_await std::move(node_blocks_done)).value_or(AddressList{});
    varn_base::log::write(kDebug, kLogTarget, "Collected node block from {} diff -> {} new", new_block_count,
                          node_block_fragments.size());
    auto name_blocks_done = awaited(std::move(name_blocks));
    AddressList name_block_fragments = failure.take(co_await std::move(name_blocks_done)).value_or(AddressList{});
    varn_base::log::write(kDebug, kLogTarget, "Collected name block from {} diff -> {} new", new_block_count,
                          name_block_fragments.size());

    AddressList metadata_blobs;
    for (;;) {
        auto next_job = blobs.join_next();
        auto next = co_await std::move(next_job);
        if (!next) break;
        if (auto list = failure.take(task_outcome<AddressList>(std::move(*next))))
            metadata_blobs.insert(metadata_blobs.end(), list->begin(), list->end());
    }
    varn_base::log::write(kDebug, kLogTarget, "Collected file metadata blobs from {} blocks -> {} new",
                          to_metadata_list.size(), metadata_blobs.size());

    AddressList result;
    for (AddressList* part :
         {&new_records, &node_block_fragments, &name_block_fragments, &new_metadata_blocks, &metadata_blobs})
        result.insert(result.end(), part->begin(), part->end());
    varn_base::log::write(kDebug, kLogTarget, "Collected {} new addresses from state", result.size());

    // The current branch's metadata record, when it can be found.
    {
        auto branch_job = current_branch_metadata(source->context);
        auto branch = co_await std::move(branch_job);
        if (branch) {
            AddressList record{Address::from_hash(*branch)};
            auto expansion = expand_addresses(std::move(record), source, skip_remote_known);
            if (auto list = failure.take(co_await std::move(expansion)))
                result.insert(result.end(), list->begin(), list->end());
        }
    }

    auto files_done = awaited(std::move(files));
    AddressList file_fragments = failure.take(co_await std::move(files_done)).value_or(AddressList{});
    varn_base::log::write(kDebug, kLogTarget, "Collected {} new addresses from files", file_fragments.size());

    if (failure.error) co_return std::unexpected(std::move(*failure.error));
    result.insert(result.end(), file_fragments.begin(), file_fragments.end());
    sort_unique(result);
    co_return result;
}

}  // namespace varn_revision::state::push
