#include "varn_revision/branch/latest.hpp"

#include <algorithm>
#include <optional>

#include "varn_revision/branch/lookup.hpp"
#include "varn_revision/immutable/content.hpp"
#include "varn_revision/immutable/read.hpp"

namespace varn_revision::branch {

HeadHistoryNode encode_history_node(const Hash& revision, const Hash& previous) {
    HeadHistoryNode node{};
    std::copy(revision.bytes.begin(), revision.bytes.end(), node.begin());
    std::copy(previous.bytes.begin(), previous.bytes.end(), node.begin() + 32);
    return node;
}

Task<std::expected<void, BranchError>> store_branch_latest(ContextHandle context, Id16 branch, Hash revision,
                                                           bool synced) {
    auto head = co_await store_branch_record(context, kBranchHead, branch, value_of(revision));
    if (!head) co_return head;
    auto status = co_await store_branch_record(context, kBranchHeadStatus, branch,
                                               synced ? MutableValue{} : value_of(revision));
    // The history step runs whatever the status store did; its failure is
    // reported at the end.
    std::optional<BranchError> status_failure;
    if (!status) status_failure.emplace(std::move(status.error()));
    auto finish = [&]() -> std::expected<void, BranchError> {
        if (status_failure) return std::unexpected(std::move(*status_failure));
        return {};
    };
    if (revision.is_zero()) co_return finish();

    auto previous_record = co_await load_branch_record(context, kBranchHeadHistory, branch);
    const Hash previous = previous_record ? hash_of(*previous_record) : Hash{};
    auto newest = co_await immutable::read_fixed<64>(repository::read_options(*context), context->content_target(),
                                                     varn_base::Address::from_hash(previous));
    if (newest && std::equal(revision.bytes.begin(), revision.bytes.end(), newest->begin())) co_return finish();

    // The node is stored before the record names it.
    const HeadHistoryNode node = encode_history_node(revision, previous);
    auto written = co_await immutable::write_record(repository::write_options(*context), node,
                                                    context->content_target(), varn_base::AddressContext{});
    if (!written)
        co_return std::unexpected(varn_error_set::forward_error<BranchError>(std::move(written.error()),
                                                                             "Failed to write branch latest history"));
    auto named = co_await store_branch_record(context, kBranchHeadHistory, branch, value_of(written->address.hash));
    if (!named) co_return named;
    co_return finish();
}

Task<std::expected<Hash, BranchError>> load_branch_latest(ContextHandle context, Id16 branch) {
    if (branch == Id16{}) co_return Hash{};
    auto head = co_await load_branch_record(context, kBranchHead, branch);
    if (head) co_return hash_of(*head);
    if (!head.error().is<kind::BranchNotFound>()) co_return std::unexpected(std::move(head.error()));
    auto metadata = co_await load_branch_metadata(context, branch);
    if (metadata) co_return Hash{};
    co_return std::unexpected(std::move(head.error()));
}

Task<std::expected<bool, BranchError>> load_branch_head_status(ContextHandle context, Id16 branch) {
    if (branch == Id16{}) co_return false;
    auto status = co_await load_branch_record(context, kBranchHeadStatus, branch);
    if (status) co_return *status != MutableValue{};
    if (status.error().is<kind::BranchNotFound>()) co_return false;
    co_return std::unexpected(std::move(status.error()));
}

Task<void> store_branch_last_sync(ContextHandle context, Id16 branch, Hash revision) {
    auto stored = co_await store_branch_record(std::move(context), kBranchLastSync, branch, value_of(revision));
    (void)stored;
}

}  // namespace varn_revision::branch
