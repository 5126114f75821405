#include "varn_revision/mutable_upgrade.hpp"

#include <algorithm>
#include <cstring>

#include "varn_base/log.hpp"
#include "varn_revision/metadata.hpp"
#include "varn_revision/state/state.hpp"
#include "varn_storage/keys.hpp"

namespace varn_revision::mutable_store {

namespace {

constexpr std::string_view kTarget = "varn_revision::store::mutable";

bool all_zero(std::span<const uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

void set_kind(MutableEntry& entry, uint8_t kind) { entry.bytes[18] = kind; }

std::string key_hex(const MutableEntry& entry) { return varn_base::encode_hex({entry.key(), 32}); }
std::string value_hex(const MutableEntry& entry) { return varn_base::encode_hex({entry.value(), 32}); }

// The first of `keys` present in the record with a value of its type.
template <size_t N>
bool holds_any(std::span<const uint8_t> record, const std::pair<std::string_view, int> (&keys)[N]) {
    for (const auto& [key, length] : keys) {
        auto value = MetadataBlob::find(record, key);
        if (!value) continue;
        if (length > 0 && value->size() != static_cast<size_t>(length)) continue;
        // Text must be UTF-8.
        if (length == -1 && !MetadataBlob::get_string(record, key)) continue;
        return true;
    }
    return false;
}

// Lengths: 0 any value, -1 UTF-8 text, otherwise that many bytes.
constexpr std::pair<std::string_view, int> kBranchKeys[] = {
    {"stack", 0}, {"parent", 16}, {"branch-point", 32}, {"category", -1}, {"protect", 1}};
constexpr std::pair<std::string_view, int> kRepositoryKeys[] = {{"default-branch", 16}, {"description", -1}};

}  // namespace

std::expected<varn_storage::local::MutableValue, varn_storage::StorageError> load_local_entry(
    LocalMutableStore& store, const varn_storage::local::MutablePartition& partition,
    const varn_storage::local::MutableKey& key) {
    // The store folds the kind's low byte into key byte 2; folding in the
    // key's own byte 2 looks the key up exactly as stored.
    return store.load(partition, key, key[2]);
}

void classify_immutable_value(MutableEntry& entry, const immutable::ContentReader& reader) {
    const varn_base::Hash value = varn_base::Hash::from_slice({entry.value(), 32});
    if (auto record = metadata::read(reader, value)) {
        if (holds_any(record->bytes(), kBranchKeys)) {
            varn_base::log::write(2, kTarget, "Mutable key {} found to be branch metadata", key_hex(entry));
            set_kind(entry, item_kind::kBranchMetadata);
            return;
        }
        if (holds_any(record->bytes(), kRepositoryKeys)) {
            varn_base::log::write(2, kTarget, "Mutable key {} found to be repository metadata", key_hex(entry));
            set_kind(entry, item_kind::kRepositoryMetadata);
            return;
        }
    }
    if (auto state = state::State::read_state_data(reader, value); state && !(*state)->signature().is_zero()) {
        varn_base::log::write(2, kTarget, "Mutable key {} found to be branch latest pointer", key_hex(entry));
        set_kind(entry, item_kind::kBranchHead);
        return;
    }
    varn_base::log::write(2, kTarget, "Mutable key {} found to be immutable untyped: {}", key_hex(entry),
                          value_hex(entry));
    set_kind(entry, item_kind::kUntyped);
}

void classify_plain_value(MutableEntry& entry, LocalMutableStore& store) {
    const uint8_t* value = entry.value();
    if (all_zero({value + 8, 24})) {
        set_kind(entry, item_kind::kUntyped);
        return;
    }
    varn_storage::local::MutablePartition partition;
    std::memcpy(partition.data(), entry.partition(), partition.size());
    if (all_zero({value + 16, 16})) {
        varn_storage::Id16 id;
        std::memcpy(id.data(), value, id.size());
        const std::string id_hex = varn_base::encode_hex(id);
        varn_base::log::write(2, kTarget, "Lookup branch metadata for {}", id_hex);
        // The store is still in the initial format: plain keys, no kind.
        const auto branch = varn_storage::mutable_key::pair_key("branch-metadata", partition, id);
        if (load_local_entry(store, partition, branch.hash.bytes)) {
            varn_base::log::write(2, kTarget, "Mutable key {} found to be branch name -> ID: {}", key_hex(entry), id_hex);
            set_kind(entry, item_kind::kBranchId);
            return;
        }
        const auto repository = varn_storage::metadata_key_hash("repository-metadata", id);
        if (load_local_entry(store, partition, repository.hash.bytes)) {
            varn_base::log::write(2, kTarget, "Mutable key {} found to be repository name -> ID: {}", key_hex(entry),
                                  id_hex);
            set_kind(entry, item_kind::kRepositoryId);
            return;
        }
    }
    varn_base::log::write(2, kTarget, "Mutable key {} found to be non-immutable untyped: {}", key_hex(entry),
                          value_hex(entry));
    set_kind(entry, item_kind::kUntyped);
}

}  // namespace varn_revision::mutable_store
