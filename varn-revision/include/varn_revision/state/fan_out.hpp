#pragma once
// How the state-wide jobs split their work into tasks on the engine runtime:
// spawning with owned inputs, "Task failure" for a task that panicked or was
// cancelled, the two ways of draining a join set (fail fast, collect all),
// the bounded fan-out over addresses, the child task that carries a
// recursive operation across a task boundary, and the parallel subtree
// discard built on them.
//
// Every fan-out here is bounded per call: one call keeps at most its limit
// of tasks (plus the one just spawned) in its join set, so a list or a
// directory of any size never floods the runtime. Nested calls each have
// their own bound; nothing waits on a permit that a waiting parent holds, so
// nesting cannot deadlock.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string_view>
#include <vector>

#include "varn_base/hash.hpp"
#include "varn_base/join.hpp"
#include "varn_base/task.hpp"
#include "varn_revision/error.hpp"
#include "varn_revision/state/discard.hpp"

namespace varn_revision::state {

using varn_base::Task;

// Tasks of one fan-out call in flight before it waits for one to finish.
inline constexpr size_t kFanOutLimit = 1000;
// Child tasks of one directory in flight in the recursive tree jobs.
inline constexpr size_t kChildTaskLimit = 64;

// The failure of a task that ended without an outcome: "Task failure" over
// the join failure, located where the task was awaited.
EngineError task_failure(const varn_base::runtime::JoinError& failure,
                         std::source_location where = std::source_location::current());

// One awaited task's outcome: its own value or error, or "Task failure"
// (under `context` when one is given).
template <class T>
std::expected<T, EngineError> task_outcome(
    std::expected<std::expected<T, EngineError>, varn_base::runtime::JoinError>&& joined, std::string_view context = {},
    std::source_location where = std::source_location::current()) {
    if (!joined) {
        std::expected<T, EngineError> failed = std::unexpected(task_failure(joined.error(), where));
        if (context.empty()) return failed;
        return varn_error_set::forward(std::move(failed), context, where);
    }
    return std::move(*joined);
}

template <class T>
using TaskSet = varn_base::runtime::JoinSet<std::expected<T, EngineError>>;

// Drains `set` to its end in completion order, handing each success to
// `take`. The first failure is kept and returned once the set is empty;
// later failures are dropped.
template <class T, class F>
Task<std::expected<void, EngineError>> join_collect_all(TaskSet<T>& set, F take, std::string_view context = {},
                                                        std::source_location where = std::source_location::current()) {
    std::optional<EngineError> first;
    for (;;) {
        auto next = co_await set.join_next();
        if (!next) break;
        auto outcome = task_outcome<T>(std::move(*next), context, where);
        if (!outcome) {
            if (!first) first.emplace(std::move(outcome.error()));
            continue;
        }
        if (!first) take(std::move(*outcome));
    }
    if (first) co_return std::unexpected(std::move(*first));
    co_return std::expected<void, EngineError>{};
}

// Takes the next finished task of `set` (which must not be empty) for a
// fail-fast drain: the failure, or the success handed to `take`.
template <class T, class F>
Task<std::expected<void, EngineError>> join_one_fail_fast(TaskSet<T>& set, F take, std::string_view context = {},
                                                          std::source_location where = std::source_location::current()) {
    auto next = co_await set.join_next();
    if (!next) co_return std::expected<void, EngineError>{};
    auto outcome = task_outcome<T>(std::move(*next), context, where);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    take(std::move(*outcome));
    co_return std::expected<void, EngineError>{};
}

// Runs a synchronous state job (store reads, block locks) on the blocking
// pool and awaits it; a job that panicked is "Task failure".
template <class T, class F>
Task<std::expected<T, EngineError>> run_blocking(F job) {
    auto joined = co_await varn_base::runtime::spawn_blocking(std::move(job));
    co_return task_outcome<T>(std::move(joined));
}

// Runs one call of a recursive operation as a task body: the call's frame is
// a separate allocation, so the depth of the recursion costs no stack, and
// its outcome is answered unchanged.
template <class R, class F, class... A>
Task<R> child_task(F op, A... args) {
    co_return co_await op(std::move(args)...);
}

// The expansion of one address into the addresses that store it: nothing, a
// list, or an error. Called with the address, the repository and the
// skip-remote-known switch.
using AddressExpansion = std::function<Task<std::expected<std::optional<std::vector<varn_base::Address>>, EngineError>>(
    varn_base::Address, RepositoryHandle, bool)>;

// Expands every non-zero address (hash not all zero) of `addresses` with
// `expand`, at most `limit` tasks in flight, and concatenates the lists in
// completion order (neither sorted nor deduplicated). The first failure
// cancels the rest and is returned alone.
Task<std::expected<std::vector<varn_base::Address>, EngineError>> fan_out_tasks(
    std::vector<varn_base::Address> addresses, RepositoryHandle repository, bool skip_remote_known,
    AddressExpansion expand, size_t limit = kFanOutLimit);

// Discards `node` with its whole subtree, sibling subdirectories in tasks of
// their own (at most `kChildTaskLimit` per directory in flight). Each node
// goes to `hook` (which must take calls from several threads) after all of
// its descendants, and is counted; with `free_slots` its slot is released.
// A directory whose child chain is broken fails the discard before any of
// its children is touched; a child task that ended without an outcome is
// "Discard node task" over "Task failure". Every child task is awaited even
// after a failure; the first failure is returned.
Task<std::expected<DiscardCounts, EngineError>> discard_subtree(StateHandle state, RepositoryHandle repository,
                                                                DiscardHook hook, uint32_t node, bool free_slots);

}  // namespace varn_revision::state
