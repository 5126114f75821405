#pragma once
// What the test remote's services share: their state and small helpers.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn/common.pb.h"
#include "varn/repository.pb.h"
#include "varn/revision.pb.h"
#include "varn_testing/remote/services.hpp"

namespace varn_testing {

namespace remote_detail {

inline constexpr int kOk = 0;
inline constexpr int kInvalidArgument = 3;
inline constexpr int kNotFound = 5;
inline constexpr int kUnauthenticated = 16;
inline constexpr const char* kPartitionKey = "varn-partition-bin";

// 32 hash bytes then 16 context bytes; shorter fields are padded with zeros.
inline std::string address_key(const varn::common::Address& a) {
    std::string out(48, '\0');
    out.replace(0, std::min<size_t>(32, a.hash().size()), a.hash().substr(0, 32));
    out.replace(32, std::min<size_t>(16, a.context().size()), a.context().substr(0, 16));
    return out;
}

// The `sub` claim of the call's bearer token (signature not checked: the
// remote trusts its tests), or none.
std::optional<std::string> bearer_subject(const ServerCall& call);
// The JSON text of the bearer token's claims, or none.
std::optional<std::string> bearer_payload(const ServerCall& call);

inline int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

template <class M>
bool parse(M& m, std::string_view bytes) {
    return m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

}  // namespace remote_detail


struct RemoteServices::State {
    mutable std::mutex mu;
    Environment environment;
    uint16_t h2c_port = 0, tls_port = 0;
    // partition -> address key -> fragment
    std::map<std::string, std::map<std::string, Fragment>> fragments;
    std::map<std::pair<std::string, std::string>, std::string> corrupted_originals;
    std::map<std::pair<std::string, std::string>, std::string> mutable_values;
    std::vector<RemoteServices::LockEntry> locks;
    std::vector<std::string> obliterated;
    // revision service: branches by id, each with its revisions oldest first
    std::map<std::string, varn::revision::v1::Branch> branches;
    std::map<std::string, std::vector<varn::revision::v1::RevisionItem>> revisions;
    // repository service: repositories by id
    std::map<std::string, varn::repository::v1::Repository> repositories;
    // auth API
    struct AuthUser {
        std::string name, display;
    };
    struct SignIn {
        std::string code, secret, user_id;  // user_id empty while pending
    };
    std::map<std::string, AuthUser> users;
    std::vector<SignIn> sign_ins;
    std::map<std::string, std::string> refresh_tokens;   // live refresh token -> user id
    std::map<std::string, std::string> external_tokens;  // accepted outside token -> user id
    std::string auth_key;
    std::function<int64_t()> wall_seconds;
    int64_t token_lifetime = 3600;
    uint64_t serial = 0;
    // repository -> open subscription calls
    std::multimap<std::string, std::weak_ptr<ServerCall>> subscriptions;

    // The live subscriptions of `repository`; forgets those that ended.
    std::vector<std::shared_ptr<ServerCall>> live(const std::string& repository) {
        std::vector<std::shared_ptr<ServerCall>> out;
        auto [b, e] = subscriptions.equal_range(repository);
        for (auto it = b; it != e;) {
            auto call = it->second.lock();
            if (call && !call->cancelled()) {
                out.push_back(std::move(call));
                ++it;
            } else {
                it = subscriptions.erase(it);
            }
        }
        return out;
    }

    std::string partition_of(const ServerCall& call) const { return call.header(remote_detail::kPartitionKey).value_or(""); }
};


namespace remote_detail {
// The auth API.
void install_auth(TestRemote& remote, const std::shared_ptr<RemoteServices::State>& st);
// A signed user token for `user_id` (`resources` non-empty: a resource token).
std::string sign_token(const RemoteServices::State& st, const std::string& user_id,
                       const std::vector<std::string>& resources = {});
// The revision and repository services.
void install_history(TestRemote& remote, const std::shared_ptr<RemoteServices::State>& st);
}  // namespace remote_detail

}  // namespace varn_testing
