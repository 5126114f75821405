// The test remote's revision and repository services: branches with their
// pushed revisions, repositories, and their 32-byte metadata values.
#include <algorithm>

#include "services_state.hpp"

namespace varn_testing::remote_detail {
namespace {

namespace rev = varn::revision::v1;
namespace repo = varn::repository::v1;

constexpr int kAlreadyExists = 6;
constexpr int kFailedPrecondition = 9;
constexpr size_t kRevisionPage = 100;

std::string zeros(size_t n) { return std::string(n, '\0'); }

// The metadata value after a set: replaced when it held `expected` (an
// empty value counts as zeros).
std::string swap_metadata(std::string& current, const std::string& expected, const std::string& value) {
    std::string held = current.empty() ? zeros(32) : current;
    if (held == expected) current = value;
    return current.empty() ? zeros(32) : current;
}

rev::Branch* find_branch(RemoteServices::State& st, const std::string& id) {
    auto it = st.branches.find(id);
    return it == st.branches.end() || it->second.deleted() ? nullptr : &it->second;
}

rev::Branch* find_branch_by_name(RemoteServices::State& st, const std::string& name) {
    for (auto& [id, b] : st.branches)
        if (!b.deleted() && b.name() == name) return &b;
    return nullptr;
}

repo::Repository* find_repository(RemoteServices::State& st, const std::string& id) {
    auto it = st.repositories.find(id);
    return it == st.repositories.end() ? nullptr : &it->second;
}

template <class Response, class Field>
UnaryReply one(Field&& set) {
    Response r;
    set(r);
    return {{}, r.SerializeAsString()};
}

// Lists every record of a map as one stream message each, then ends.
template <class Item, class Pick>
class ListHandler final : public MethodHandler {
public:
    ListHandler(std::shared_ptr<RemoteServices::State> st, Pick pick) : st_(std::move(st)), pick_(std::move(pick)) {}
    void on_request(const std::shared_ptr<ServerCall>& call, std::string) override {
        std::vector<std::string> out;
        {
            std::lock_guard lk(st_->mu);
            out = pick_(*st_);
        }
        for (auto& m : out) call->send(std::move(m));
        call->finish({});
    }
    void on_half_close(const std::shared_ptr<ServerCall>&) override {}

private:
    std::shared_ptr<RemoteServices::State> st_;
    Pick pick_;
};

template <class Item, class Pick>
HandlerFactory list_of(const std::shared_ptr<RemoteServices::State>& st, Pick pick) {
    return [st, pick] { return std::make_unique<ListHandler<Item, Pick>>(st, pick); };
}

}  // namespace

void install_history(TestRemote& remote, const std::shared_ptr<RemoteServices::State>& st) {
    const std::string r = "/varn.revision.v1.RevisionService/";
    remote.handle_unary(r + "BranchCreate", [st](const ServerCall& call, std::string_view bytes) -> UnaryReply {
        rev::BranchCreateRequest q;
        if (!parse(q, bytes)) return {{kInvalidArgument, "bad BranchCreateRequest"}, ""};
        std::lock_guard lk(st->mu);
        if (find_branch_by_name(*st, q.name()) || find_branch(*st, q.id()))
            return {{kAlreadyExists, "branch exists"}, ""};
        rev::Branch b;
        b.set_id(q.id());
        b.set_name(q.name());
        b.set_creator(q.has_creator() ? q.creator() : bearer_subject(call).value_or(""));
        b.set_category(q.category());
        b.set_created(static_cast<uint64_t>(now_ms()));
        *b.mutable_stack() = q.stack();
        // a branch starts at the revision it was made from
        b.set_latest(q.stack().empty() ? zeros(32) : q.stack().rbegin()->revision_signature());
        st->branches[q.id()] = b;
        st->revisions[q.id()];
        return one<rev::BranchCreateResponse>([&](auto& m) { *m.mutable_branch() = b; });
    });
    remote.handle_unary(r + "BranchDelete", [st](const ServerCall&, std::string_view bytes) -> UnaryReply {
        rev::BranchDeleteRequest q;
        if (!parse(q, bytes)) return {{kInvalidArgument, "bad BranchDeleteRequest"}, ""};
        std::lock_guard lk(st->mu);
        rev::Branch* b = find_branch(*st, q.branch_id());
        if (!b) return {{kNotFound, "branch not found"}, ""};
        if (b->protected_()) return {{kFailedPrecondition, "branch is protected"}, ""};
        b->set_deleted(true);
        return one<rev::BranchDeleteResponse>([&](auto& m) { *m.mutable_branch() = *b; });
    });
    remote.handle_unary(r + "BranchGet", [st](const ServerCall&, std::string_view bytes) -> UnaryReply {
        rev::BranchGetRequest q;
        if (!parse(q, bytes)) return {{kInvalidArgument, "bad BranchGetRequest"}, ""};
        std::lock_guard lk(st->mu);
        rev::Branch* b = q.has_name() ? find_branch_by_name(*st, q.name()) : find_branch(*st, q.id());
        if (!b) return {{kNotFound, "branch not found"}, ""};
        return one<rev::BranchGetResponse>([&](auto& m) { *m.mutable_branch() = *b; });
    });
    remote.handle_unary(r + "BranchPush", [st](const ServerCall&, std::string_view bytes) -> UnaryReply {
        rev::BranchPushRequest q;
        if (!parse(q, bytes)) return {{kInvalidArgument, "bad BranchPushRequest"}, ""};
        std::lock_guard lk(st->mu);
        rev::Branch* b = find_branch(*st, q.branch_id());
        if (!b) return {{kNotFound, "branch not found"}, ""};
        auto& history = st->revisions[q.branch_id()];
        uint64_t number = history.empty() ? 1 : history.back().number() + 1;
        if (history.empty() || history.back().signature() != q.revision_signature()) {
            rev::RevisionItem item;
            item.set_number(number);
            item.set_signature(q.revision_signature());
            history.push_back(item);
        } else {
            number = history.back().number();  // pushing the latest again changes nothing
        }
        b->set_latest(q.revision_signature());
        return one<rev::BranchPushResponse>([&](auto& m) {
            m.set_revision_signature(q.revision_signature());
            m.set_revision_number(number);
        });
    });
    remote.handle(r + "BranchList", list_of<rev::Branch>(st, [](RemoteServices::State& s) {
                      std::vector<std::string> out;
                      for (const auto& [id, b] : s.branches) {
                          if (b.deleted()) continue;
                          rev::BranchListResponse m;
                          *m.mutable_branch() = b;
                          out.push_back(m.SerializeAsString());
                      }
                      return out;
                  }));
    // From the start revision back towards the oldest, a page at a time;
    // `signature_backward` names where the next page starts.
    remote.handle_unary(r + "RevisionList", [st](const ServerCall&, std::string_view bytes) -> UnaryReply {
        rev::RevisionListRequest q;
        if (!parse(q, bytes)) return {{kInvalidArgument, "bad RevisionListRequest"}, ""};
        std::lock_guard lk(st->mu);
        const std::vector<rev::RevisionItem>* history = nullptr;
        size_t start = 0;
        auto locate = [&](const std::vector<rev::RevisionItem>& h, auto match) {
            for (size_t i = h.size(); i-- > 0;)
                if (match(h[i])) {
                    history = &h;
                    start = i;
                    return true;
                }
            return false;
        };
        if (q.has_branch_revision()) {
            auto it = st->revisions.find(q.branch_revision().branch_id());
            if (it != st->revisions.end())
                locate(it->second, [&](const rev::RevisionItem& i) { return i.number() == q.branch_revision().number(); });
        } else {
            for (const auto& [id, h] : st->revisions)
                if (locate(h, [&](const rev::RevisionItem& i) { return i.signature() == q.revision_signature(); }))
                    break;
        }
        if (!history) return {{kNotFound, "revision not found"}, ""};
        rev::RevisionListResponse out;
        size_t count = std::min(start + 1, kRevisionPage);
        for (size_t k = 0; k < count; ++k) *out.add_items() = (*history)[start - k];
        if (start + 1 > count) out.set_signature_backward((*history)[start - count].signature());
        if (start + 1 < history->size()) out.set_signature_forward((*history)[start + 1].signature());
        return {{}, out.SerializeAsString()};
    });
    remote.handle_unary(r + "BranchMetadataGet", [st](const ServerCall&, std::string_view bytes) -> UnaryReply {
        rev::BranchMetadataGetRequest q;
        if (!parse(q, bytes)) return {{kInvalidArgument, "bad BranchMetadataGetRequest"}, ""};
        std::lock_guard lk(st->mu);
        rev::Branch* b = find_branch(*st, q.branch_id());
        if (!b) return {{kNotFound, "branch not found"}, ""};
        return one<rev::BranchMetadataGetResponse>(
            [&](auto& m) { m.set_metadata(b->metadata().empty() ? zeros(32) : b->metadata()); });
    });
    remote.handle_unary(r + "BranchMetadataSet", [st](const ServerCall&, std::string_view bytes) -> UnaryReply {
        rev::BranchMetadataSetRequest q;
        if (!parse(q, bytes)) return {{kInvalidArgument, "bad BranchMetadataSetRequest"}, ""};
        std::lock_guard lk(st->mu);
        rev::Branch* b = find_branch(*st, q.branch_id());
        if (!b) return {{kNotFound, "branch not found"}, ""};
        std::string current = b->metadata();
        std::string after = swap_metadata(current, q.first_hash(), q.second_hash());
        b->set_metadata(current);
        return one<rev::BranchMetadataSetResponse>([&](auto& m) { m.set_metadata(after); });
    });

    const std::string p = "/varn.repository.v1.RepositoryService/";
    remote.handle_unary(p + "RepositoryCreate", [st](const ServerCall& call, std::string_view bytes) -> UnaryReply {
        repo::RepositoryCreateRequest q;
        if (!parse(q, bytes)) return {{kInvalidArgument, "bad RepositoryCreateRequest"}, ""};
        std::lock_guard lk(st->mu);
        for (const auto& [id, existing] : st->repositories)
            if (id == q.id() || existing.name() == q.name()) return {{kAlreadyExists, "repository exists"}, ""};
        repo::Repository r;
        r.set_id(q.id());
        r.set_name(q.name());
        r.set_description(q.description());
        r.set_default_branch_id(q.default_branch_id());
        r.set_default_branch_name(q.default_branch_name());
        r.set_creator(q.has_creator() ? q.creator() : bearer_subject(call).value_or(""));
        r.set_created(static_cast<uint64_t>(now_ms()));
        st->repositories[q.id()] = r;
        return one<repo::RepositoryCreateResponse>([&](auto& m) { *m.mutable_repository() = r; });
    });
    remote.handle_unary(p + "RepositoryDelete", [st](const ServerCall&, std::string_view bytes) -> UnaryReply {
        repo::RepositoryDeleteRequest q;
        if (!parse(q, bytes)) return {{kInvalidArgument, "bad RepositoryDeleteRequest"}, ""};
        std::lock_guard lk(st->mu);
        auto it = st->repositories.find(q.repository_id());
        if (it == st->repositories.end()) return {{kNotFound, "repository not found"}, ""};
        repo::Repository gone = std::move(it->second);
        st->repositories.erase(it);
        return one<repo::RepositoryDeleteResponse>([&](auto& m) { *m.mutable_repository() = gone; });
    });
    remote.handle_unary(p + "RepositoryGet", [st](const ServerCall&, std::string_view bytes) -> UnaryReply {
        repo::RepositoryGetRequest q;
        if (!parse(q, bytes)) return {{kInvalidArgument, "bad RepositoryGetRequest"}, ""};
        std::lock_guard lk(st->mu);
        const repo::Repository* found = nullptr;
        for (const auto& [id, r] : st->repositories)
            if (q.has_name() ? r.name() == q.name() : id == q.id()) found = &r;
        if (!found) return {{kNotFound, "repository not found"}, ""};
        return one<repo::RepositoryGetResponse>([&](auto& m) { *m.mutable_repository() = *found; });
    });
    remote.handle(p + "RepositoryList", list_of<repo::Repository>(st, [](RemoteServices::State& s) {
                      std::vector<std::string> out;
                      for (const auto& [id, r] : s.repositories) {
                          repo::RepositoryListResponse m;
                          *m.mutable_repository() = r;
                          out.push_back(m.SerializeAsString());
                      }
                      return out;
                  }));
    remote.handle_unary(p + "RepositoryMetadataGet", [st](const ServerCall&, std::string_view bytes) -> UnaryReply {
        repo::RepositoryMetadataGetRequest q;
        if (!parse(q, bytes)) return {{kInvalidArgument, "bad RepositoryMetadataGetRequest"}, ""};
        std::lock_guard lk(st->mu);
        repo::Repository* r = find_repository(*st, q.repository_id());
        if (!r) return {{kNotFound, "repository not found"}, ""};
        return one<repo::RepositoryMetadataGetResponse>(
            [&](auto& m) { m.set_metadata(r->metadata().empty() ? zeros(32) : r->metadata()); });
    });
    remote.handle_unary(p + "RepositoryMetadataSet", [st](const ServerCall&, std::string_view bytes) -> UnaryReply {
        repo::RepositoryMetadataSetRequest q;
        if (!parse(q, bytes)) return {{kInvalidArgument, "bad RepositoryMetadataSetRequest"}, ""};
        std::lock_guard lk(st->mu);
        repo::Repository* r = find_repository(*st, q.repository_id());
        if (!r) return {{kNotFound, "repository not found"}, ""};
        std::string current = r->metadata();
        std::string after = swap_metadata(current, q.first_hash(), q.second_hash());
        r->set_metadata(current);
        return one<repo::RepositoryMetadataSetResponse>([&](auto& m) { m.set_metadata(after); });
    });
}

}  // namespace varn_testing::remote_detail
