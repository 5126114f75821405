#pragma once
// The in-memory services of the test remote. `install` registers every
// method on a remote; the returned object holds the services' state and the
// hooks tests use to change it. Protobuf types stay out of this header.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "varn_testing/remote/test_remote.hpp"

namespace varn_testing {

class RemoteServices {
public:
    static std::shared_ptr<RemoteServices> install(TestRemote& remote);

    // environment: endpoints point at the remote itself (the listener the
    // call came through) unless replaced here
    struct Environment {
        std::optional<std::string> auth_url, repository_url, storage_url, revision_url, lock_url, notification_url;
        uint32_t max_query_batch = 1000;
        std::optional<int32_t> compression_mode;
    };
    void set_environment(Environment env);
    Environment environment() const;

    // storage: a 16-byte partition and a 48-byte address (hash, context)
    struct Fragment {
        uint32_t flags = 0;
        uint32_t size_payload = 0;
        uint64_t size_content = 0;
        std::string payload;
    };
    void put_fragment(const std::string& partition, const std::string& address, Fragment fragment);
    std::optional<Fragment> fragment(const std::string& partition, const std::string& address) const;
    // Flips a byte of the stored payload; a verify with heal restores it.
    void corrupt(const std::string& partition, const std::string& address);
    std::optional<std::string> mutable_value(const std::string& partition, const std::string& key) const;
    void set_mutable_value(const std::string& partition, const std::string& key, std::string value);

    // notification: subscriptions per repository id (the request's bytes);
    // events are serialized `varn.notification.Event` messages
    void notify(const std::string& repository, const std::string& event);
    // Ends every open subscription of the repository with `status` (OK: the
    // stream ends; any other: it fails).
    void end_subscriptions(const std::string& repository, RemoteStatus status = {});
    size_t subscriptions(const std::string& repository) const;

    // lock: one lock per (branch, path); the owner of a call's new locks is
    // the `sub` claim of its bearer token
    struct LockEntry {
        std::string branch;       // 16 bytes
        std::string hash;         // 32 bytes
        std::string description;  // the repository path
        std::string owner;
        int64_t locked_at_ms = 0;
    };
    std::vector<LockEntry> locks() const;
    void add_lock(LockEntry lock);

    // admin: addresses (48 bytes) obliterated so far, oldest first
    std::vector<std::string> obliterated() const;

    // auth API (TLS listener only): users, browser sign-ins that a test
    // approves, refresh tokens that rotate on use, outside tokens it accepts,
    // and HS256 tokens signed with `auth_key()`
    void add_user(const std::string& user_id, const std::string& user_name, const std::string& display_name);
    // The session codes of sign-ins started so far, oldest first.
    std::vector<std::string> sign_in_codes() const;
    // Completes a pending sign-in for the user; false for an unknown code.
    bool approve_sign_in(const std::string& session_code, const std::string& user_id);
    void accept_external_token(const std::string& token, const std::string& user_id);
    // A user token the remote accepts, as its auth API would issue it.
    std::string issue_user_token(const std::string& user_id) const;
    const std::string& auth_key() const;
    // Seconds since the epoch used for token times (default: the system clock).
    void set_wall_clock(std::function<int64_t()> seconds);
    void set_token_lifetime(int64_t seconds);

    struct State;
    explicit RemoteServices(std::shared_ptr<State> state) : st_(std::move(state)) {}

private:
    std::shared_ptr<State> st_;
};

}  // namespace varn_testing
