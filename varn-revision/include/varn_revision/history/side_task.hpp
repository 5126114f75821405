#pragma once
// The remote half of the branch-point search: for one side of the search, a
// request for more of that side's revision history, sent only when the
// side's current revision is not in the local stores. Both sides' tasks
// share one client of the revision service and run concurrently.
#include <memory>
#include <optional>
#include <utility>

#include "varn_base/hash.hpp"
#include "varn_base/task.hpp"

namespace varn_revision::history {

// `Client` serves `revision_list(signature)` (the signature form of the
// revision-list request) and answers a `Client::ListResult`, a list or an
// error. Nothing when `skip` is set (no request); otherwise exactly one
// request, whose answer comes back unchanged: no retry, no context, no log.
template <class Client>
varn_base::Task<std::optional<typename Client::ListResult>> side_task(varn_base::Hash signature, bool skip,
                                                                    std::shared_ptr<Client> client) {
    if (skip) {
        client.reset();
        co_return std::nullopt;
    }
    auto pending = client->revision_list(signature);
    auto answer = co_await std::move(pending);
    client.reset();
    co_return std::optional<typename Client::ListResult>(std::move(answer));
}

}  // namespace varn_revision::history
