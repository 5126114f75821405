#include "varn_revision/branch/branch_metadata.hpp"

#include <algorithm>
#include <cstring>

#include "varn_base/text.hpp"

namespace varn_revision::branch {

namespace {

std::span<const uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::vector<uint8_t> encode_stack(std::span<const BranchPoint> stack) {
    std::vector<uint8_t> out;
    out.reserve(stack.size() * varn_storage::kBranchPointSize);
    for (const auto& p : stack) {
        out.insert(out.end(), p.signature.begin(), p.signature.end());
        out.insert(out.end(), p.branch.begin(), p.branch.end());
    }
    return out;
}

std::expected<std::string_view, MetadataError> text(std::span<const uint8_t> record, std::string_view key,
                                                    std::string_view message) {
    auto value = MetadataBlob::get_string(record, key);
    if (!value) return std::unexpected(std::move(value.error()).context(message));
    return *value;
}

uint32_t u32_at(std::span<const uint8_t> record, size_t at) {
    uint32_t v;
    std::memcpy(&v, record.data() + at, 4);
    return v;
}

bool is_usable_text(std::span<const uint8_t> record, std::string_view key) {
    auto v = MetadataBlob::find(record, key);
    return v && varn_base::is_valid_utf8({reinterpret_cast<const char*>(v->data()), v->size()});
}

}  // namespace

void BranchMetadata::populate(MetadataBlob& blob, const std::array<uint8_t, 16>& id, std::string_view name,
                              std::string_view category, std::string_view creator, uint64_t created,
                              std::span<const BranchPoint> stack) {
    blob.set("id", id, MetadataType::Raw);
    blob.set("name", bytes_of(name), MetadataType::String);
    blob.set("category", bytes_of(category), MetadataType::String);
    blob.set("creator", bytes_of(creator), MetadataType::String);
    blob.set_u64("created", created);
    blob.set_bool("protect", false);
    if (stack.empty()) return;
    blob.set("stack", encode_stack(stack), MetadataType::Raw);
    blob.set("parent", stack.front().branch, MetadataType::Context);
    blob.set("branch-point", stack.front().signature, MetadataType::Hash);
}

bool BranchMetadata::patch(MetadataBlob& blob, std::string_view category, std::string_view creator,
                           uint64_t created) {
    bool wrote = false;
    if (!is_usable_text(blob.bytes(), "category")) {
        blob.set("category", bytes_of(category), MetadataType::String);
        wrote = true;
    }
    if (!is_usable_text(blob.bytes(), "creator")) {
        blob.set("creator", bytes_of(creator), MetadataType::String);
        wrote = true;
    }
    if (!MetadataBlob::get_u64(blob.bytes(), "created")) {
        blob.set_u64("created", created);
        wrote = true;
    }
    return wrote;
}

std::expected<std::string_view, MetadataError> BranchMetadata::name(std::span<const uint8_t> record) {
    return text(record, "name", "reading branch name from metadata");
}
std::expected<std::string_view, MetadataError> BranchMetadata::category(std::span<const uint8_t> record) {
    return text(record, "category", "reading branch category from metadata");
}
std::expected<std::string_view, MetadataError> BranchMetadata::creator(std::span<const uint8_t> record) {
    return text(record, "creator", "reading branch creator from metadata");
}

uint64_t BranchMetadata::created(std::span<const uint8_t> record) {
    return MetadataBlob::get_u64(record, "created").value_or(0);
}

std::vector<BranchPoint> BranchMetadata::stack(std::span<const uint8_t> record) {
    if (auto s = MetadataBlob::find(record, "stack")) return varn_storage::decode_branch_stack(*s);
    auto parent = MetadataBlob::find(record, "parent");
    if (!parent || parent->size() != 16) return {};
    BranchPoint point;
    std::copy(parent->begin(), parent->end(), point.branch.begin());
    if (point.branch == std::array<uint8_t, 16>{}) return {};
    // Only a value of exactly 32 bytes is a revision, whatever its type code.
    auto at = MetadataBlob::find(record, "branch-point");
    if (at && at->size() == point.signature.size()) std::copy(at->begin(), at->end(), point.signature.begin());
    return {point};
}

void BranchMetadata::read_all(std::span<const uint8_t> record, BranchFields& out) {
    if (record.size() <= 20) return;
    size_t at = MetadataBlob::kHeaderSize;
    while (at + MetadataBlob::kEntryHeaderSize < record.size()) {
        const uint64_t k = u32_at(record, at);
        const uint64_t v = u32_at(record, at + 4);
        const uint64_t next = at + MetadataBlob::kEntryHeaderSize + k + v;
        if (next > record.size()) break;
        const auto key_bytes = record.subspan(at + MetadataBlob::kEntryHeaderSize, k);
        const std::string_view key(reinterpret_cast<const char*>(key_bytes.data()), key_bytes.size());
        const auto value = record.subspan(at + MetadataBlob::kEntryHeaderSize + k, v);
        const std::string_view as_text(reinterpret_cast<const char*>(value.data()), value.size());
        if (key == "name") {
            out.name = varn_base::lossy_utf8(as_text);
        } else if (key == "category") {
            out.category = varn_base::lossy_utf8(as_text);
        } else if (key == "creator") {
            out.creator = varn_base::lossy_utf8(as_text);
        } else if (key == "created") {
            out.created = 0;
            if (v == 8) std::memcpy(&out.created, value.data(), 8);
        } else if (key == "parent") {
            out.parent = {};
            if (v >= 16) std::copy_n(value.begin(), 16, out.parent.begin());
        } else if (key == "branch-point") {
            out.branch_point = {};
            if (v >= 32) std::copy_n(value.begin(), 32, out.branch_point.bytes.begin());
        } else if (key == "stack") {
            out.stack = varn_storage::decode_branch_stack(value);
        }
        at = next;
    }
}

}  // namespace varn_revision::branch
