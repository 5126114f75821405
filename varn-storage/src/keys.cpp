#include "varn_storage/keys.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>

namespace varn_storage {

namespace {
varn_base::Hash hash_parts(std::initializer_list<std::string_view> parts) {
    std::string joined(kKeyPrefix);
    for (auto p : parts) joined.append(p);
    return varn_base::Hash::of(std::string_view(joined));
}

std::string hex(const Id16& id) { return varn_base::encode_hex(id); }

std::string_view raw(const Id16& id) { return {reinterpret_cast<const char*>(id.data()), id.size()}; }

uint32_t branch_item_kind(std::string_view item) {
    if (item == "id") return 2;
    if (item == "branch-head") return 3;
    if (item == "branch-metadata") return 1;
    return 0;
}
}  // namespace

namespace mutable_key {

MutableItemKey instance_key(std::string_view item, const Id16& instance) {
    return {hash_parts({item, hex(instance)}), 0};
}

MutableItemKey instance_metadata_key(const Id16& instance) {
    return {hash_parts({"instance-metadata", hex(instance)}), 6};
}

MutableItemKey branch_key(std::string_view item, LowerCased branch) {
    return {hash_parts({item, branch.text}), branch_item_kind(item)};
}

MutableItemKey pair_key(std::string_view item, const Id16& first, const Id16& second) {
    return {hash_parts({item, hex(first), hex(second)}), branch_item_kind(item)};
}

MutableItemKey merge_dirty_tracking_key() { return {hash_parts({"merge-dirty-tracking"}), 0}; }

varn_base::Hash file_mtime_key(const Id16& instance, LowerCased path) {
    return hash_parts({"file-mtime", raw(instance), path.text});
}

}  // namespace mutable_key

Id16 derive_id16(std::span<const uint8_t> bytes) {
    const varn_base::Hash digest = varn_base::Hash::of(bytes);
    Id16 out{};
    std::copy_n(digest.bytes.begin(), out.size(), out.begin());
    return out;
}

Id16 derive_id16(std::string_view text) {
    return derive_id16(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

bool is_valid_branch_name(std::string_view name) {
    if (name.empty() || name.size() > 1000) return false;
    if (name.size() != 2 * sizeof(Id16)) return true;
    Id16 id{};
    if (!varn_base::decode_hex_exact(name, id)) return true;
    return id == Id16{};
}

std::vector<BranchPoint> decode_branch_stack(std::span<const uint8_t> bytes) {
    std::vector<BranchPoint> out(bytes.size() / kBranchPointSize);
    for (size_t i = 0; i < out.size(); ++i) {
        const uint8_t* at = bytes.data() + i * kBranchPointSize;
        std::copy_n(at, 32, out[i].signature.begin());
        std::copy_n(at + 32, 16, out[i].branch.begin());
    }
    return out;
}

MutableItemKey metadata_key_hash(std::string_view item, const Id16& repository) {
    uint32_t kind = item == "id" ? 5 : item == "repository-metadata" ? 4 : 0;
    return {hash_parts({item, hex(repository)}), kind};
}

}  // namespace varn_storage
