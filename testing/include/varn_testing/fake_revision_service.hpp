#pragma once
// An in-process remote revision service for tests: branches kept in a map,
// answers scripted ahead of the map (NotFound, Disconnected, an answer with
// a zero id), and a log of every call. Header-only; its users link
// varn_transport themselves.
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "varn_error_set/error_set.hpp"
#include "varn_transport/revision_protocol.hpp"

namespace varn_testing {

class FakeRevisionService : public varn_transport::RevisionProtocol {
public:
    using RemoteBranch = varn_transport::RemoteBranch;
    using BranchId16 = varn_transport::BranchId16;
    enum class Answer { NotFound, Disconnected, ZeroId };

    struct Call {
        std::string operation;  // "branch_get", "branch_create", "branch_delete", "branch_list"
        std::optional<BranchId16> id;
        std::string name;
    };

    void add(RemoteBranch branch) {
        std::lock_guard lk(mu_);
        branches_[branch.id] = std::move(branch);
    }
    // The next calls of any operation answer these, in order, before the
    // map is looked at. `ZeroId` answers a `branch_get` with the branch
    // found, its id zeroed (a NotFound when there is none).
    void script(Answer a, size_t times = 1) {
        std::lock_guard lk(mu_);
        for (size_t i = 0; i < times; ++i) script_.push_back(a);
    }
    std::vector<Call> calls() const {
        std::lock_guard lk(mu_);
        return calls_;
    }
    void clear_calls() {
        std::lock_guard lk(mu_);
        calls_.clear();
    }
    std::optional<RemoteBranch> find(const BranchId16& id) const {
        std::lock_guard lk(mu_);
        auto it = branches_.find(id);
        if (it == branches_.end()) return std::nullopt;
        return it->second;
    }

    varn_base::Task<std::expected<RemoteBranch, varn_transport::TransportError>> branch_get(
        varn_transport::BranchSelector branch) override {
        std::lock_guard lk(mu_);
        Call call{"branch_get", std::nullopt, {}};
        if (auto* id = std::get_if<BranchId16>(&branch))
            call.id = *id;
        else
            call.name = std::get<std::string>(branch);
        calls_.push_back(call);
        auto scripted = next();
        if (scripted == Answer::Disconnected) co_return refuse(varn_error_set::kind::Disconnected{});
        if (scripted == Answer::NotFound) co_return refuse(varn_error_set::kind::NotFound{});
        const RemoteBranch* found = nullptr;
        for (const auto& [id, b] : branches_)
            if (call.id ? id == *call.id : b.name == call.name) found = &b;
        if (!found) co_return refuse(varn_error_set::kind::NotFound{});
        RemoteBranch answer = *found;
        if (scripted == Answer::ZeroId) answer.id = {};
        co_return answer;
    }
    varn_base::Task<std::expected<void, varn_transport::TransportError>> branch_create(
        BranchId16 id, std::string name, std::string category, std::string creator,
        std::vector<varn_transport::RemoteBranchPoint> stack) override {
        std::lock_guard lk(mu_);
        calls_.push_back({"branch_create", id, name});
        if (auto scripted = next()) co_return refuse_void(*scripted);
        RemoteBranch b;
        b.id = id;
        b.name = std::move(name);
        b.category = std::move(category);
        b.creator = std::move(creator);
        b.stack = std::move(stack);
        branches_[id] = std::move(b);
        co_return std::expected<void, varn_transport::TransportError>{};
    }
    varn_base::Task<std::expected<void, varn_transport::TransportError>> branch_delete(BranchId16 id) override {
        std::lock_guard lk(mu_);
        calls_.push_back({"branch_delete", id, {}});
        if (auto scripted = next()) co_return refuse_void(*scripted);
        if (branches_.erase(id) == 0) co_return refuse(varn_error_set::kind::NotFound{});
        co_return std::expected<void, varn_transport::TransportError>{};
    }
    varn_base::Task<std::expected<std::vector<RemoteBranch>, varn_transport::TransportError>> branch_list() override {
        std::lock_guard lk(mu_);
        calls_.push_back({"branch_list", std::nullopt, {}});
        if (auto scripted = next()) co_return refuse_void(*scripted);
        std::vector<RemoteBranch> out;
        for (const auto& [id, b] : branches_) out.push_back(b);
        co_return out;
    }

private:
    std::optional<Answer> next() {
        if (script_.empty()) return std::nullopt;
        Answer a = script_.front();
        script_.pop_front();
        return a;
    }
    template <class K>
    static std::unexpected<varn_transport::TransportError> refuse(K k) {
        return std::unexpected(varn_transport::TransportError(varn_error_set::error(std::move(k))));
    }
    static std::unexpected<varn_transport::TransportError> refuse_void(Answer a) {
        if (a == Answer::Disconnected) return refuse(varn_error_set::kind::Disconnected{});
        return refuse(varn_error_set::kind::NotFound{});
    }

    mutable std::mutex mu_;
    std::map<BranchId16, RemoteBranch> branches_;
    std::deque<Answer> script_;
    std::vector<Call> calls_;
};

}  // namespace varn_testing
