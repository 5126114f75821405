#include "varn_revision/state/fan_out.hpp"

#include "discard_detail.hpp"
#include "varn_base/runtime.hpp"

namespace varn_revision::state {

namespace rt = varn_base::runtime;

EngineError task_failure(const rt::JoinError& failure, std::source_location where) {
    return EngineError(varn_error_set::foreign_error(failure, "Task failure", where));
}

namespace {

using AddressList = std::vector<varn_base::Address>;

void append(AddressList& out, std::optional<AddressList>&& found) {
    if (found) out.insert(out.end(), found->begin(), found->end());
}

}  // namespace

Task<std::expected<AddressList, EngineError>> fan_out_tasks(AddressList addresses, RepositoryHandle repository,
                                                            bool skip_remote_known, AddressExpansion expand,
                                                            size_t limit) {
    AddressList out;
    out.reserve(addresses.size());
    TaskSet<std::optional<AddressList>> set;
    auto take = [&out](std::optional<AddressList>&& found) { append(out, std::move(found)); };
    for (const auto& address : addresses) {
        if (address.hash.is_zero()) continue;
        set.spawn(expand(address, repository, skip_remote_known));
        while (set.len() > limit) {
            auto merged_job = join_one_fail_fast(set, take);
            auto merged = co_await std::move(merged_job);
            if (!merged) co_return std::unexpected(std::move(merged.error()));
        }
    }
    while (!set.is_empty()) {
        auto merged_job = join_one_fail_fast(set, take);
        auto merged = co_await std::move(merged_job);
        if (!merged) co_return std::unexpected(std::move(merged.error()));
    }
    co_return out;
}

namespace {

// The directories from the discard's start down to the one being handled:
// a damaged tree whose child links lead back up is refused, not descended
// forever.
struct Ancestor {
    uint32_t id;
    std::shared_ptr<const Ancestor> up;
};
using Ancestors = std::shared_ptr<const Ancestor>;

bool reaches(const Ancestors& from, uint32_t id) {
    for (const Ancestor* a = from.get(); a; a = a->up.get())
        if (a->id == id) return true;
    return false;
}

// What the first look at a node leaves to do: nothing more (a file or link,
// discarded already), or a directory whose file children are discarded and
// whose subdirectories remain.
struct Opened {
    std::optional<discard_detail::Pending> directory;
    std::vector<uint32_t> subdirectories;
    DiscardCounts counts;
};

std::expected<Opened, EngineError> open_node(const StateHandle& state, const RepositoryHandle& repository,
                                             const DiscardHook& hook, uint32_t id, bool free_slots,
                                             const Ancestors& ancestors) {
    auto p = discard_detail::load(state, repository, id);
    if (!p) return std::unexpected(std::move(p.error()));
    Opened out;
    if (p->record.flags & 0x3) {
        discard_detail::discard_one(state, hook, *p, free_slots, out.counts);
        return out;
    }
    auto children = discard_detail::checked_children(state, repository, *p);
    if (!children) return std::unexpected(std::move(children.error()));
    for (uint32_t child : *children) {
        if (reaches(ancestors, child) || child == id)
            return varn_error_set::fail(varn_error_set::kind::InvalidNodeHierarchy{child, id, child});
        auto c = discard_detail::load(state, repository, child);
        if (!c) return std::unexpected(std::move(c.error()));
        if (c->record.flags & 0x3)
            discard_detail::discard_one(state, hook, *c, free_slots, out.counts);
        else
            out.subdirectories.push_back(child);
    }
    out.directory = std::move(*p);
    return out;
}

constexpr std::string_view kDiscardTask = "Discard node task";

Task<std::expected<DiscardCounts, EngineError>> discard_at(StateHandle state, RepositoryHandle repository,
                                                           DiscardHook hook, uint32_t id, bool free_slots,
                                                           Ancestors ancestors) {
    auto opened_job = run_blocking<Opened>([state, repository, hook, id, free_slots, ancestors] {
        return open_node(state, repository, hook, id, free_slots, ancestors);
    });
    auto opened = co_await std::move(opened_job);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    DiscardCounts counts = opened->counts;
    if (!opened->directory) co_return counts;

    auto below = std::make_shared<const Ancestor>(Ancestor{id, ancestors});
    TaskSet<DiscardCounts> set;
    std::optional<EngineError> first;
    auto add = [&counts](DiscardCounts&& c) {
        counts.files += c.files;
        counts.directories += c.directories;
    };
    for (uint32_t child : opened->subdirectories) {
        set.spawn(child_task<std::expected<DiscardCounts, EngineError>>(&discard_at, state, repository, hook, child,
                                                                        free_slots, below));
        if (set.len() > kChildTaskLimit) {
            auto one_job = join_one_fail_fast(set, add, kDiscardTask);
            auto one = co_await std::move(one_job);
            if (!one) {
                first.emplace(std::move(one.error()));
                break;
            }
        }
    }
    auto rest_job = join_collect_all(set, add, kDiscardTask);
    auto rest = co_await std::move(rest_job);
    if (!rest && !first) first.emplace(std::move(rest.error()));
    if (first) co_return std::unexpected(std::move(*first));
    discard_detail::Pending dir = std::move(*opened->directory);
    auto self_job = run_blocking<DiscardCounts>([state, hook, dir, free_slots] {
        DiscardCounts one;
        discard_detail::discard_one(state, hook, dir, free_slots, one);
        return std::expected<DiscardCounts, EngineError>(one);
    });
    auto self = co_await std::move(self_job);
    if (!self) co_return std::unexpected(std::move(self.error()));
    add(std::move(*self));
    co_return counts;
}

}  // namespace

Task<std::expected<DiscardCounts, EngineError>> discard_subtree(StateHandle state, RepositoryHandle repository,
                                                                DiscardHook hook, uint32_t node, bool free_slots) {
    return discard_at(std::move(state), std::move(repository), std::move(hook), node, free_slots, nullptr);
}

}  // namespace varn_revision::state
