#pragma once
// The token store: every user and refresh token of the token map sealed
// with AES-256-GCM under one key that lives, with its nonce counter, in the
// desktop Secret Service or, while that is unavailable, in the owner-only
// fallback file "sec-varn_encryption_key" of the auth folder. Several
// processes of one user share the auth folder through lock files beside the
// guarded files ("<name>.lock", never deleted).
//
// Lock order, outermost first: a refresh lease; "encryption-nonce.lock"; the
// key cache; the token-map cache; "tokens.toml.lock". Nothing that holds the
// token-map cache or "tokens.toml.lock" seals, opens or loads the key.
//
// What the product keeps process-wide (caches, the fallback switch) is the
// state of one TokenStore: `token_store::process()` in the product, one of
// their own in tests, with an injected environment and secret store.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn_base/dirs.hpp"
#include "varn_base/fs/lock_file.hpp"
#include "varn_base/sync.hpp"
#include "varn_base/task.hpp"
#include "varn_credential/error.hpp"
#include "varn_credential/key_record.hpp"
#include "varn_credential/secret_store.hpp"
#include "varn_credential/token_map.hpp"

namespace varn_credential {

// A held store lock: unlocked and closed when dropped.
using StoreLock = varn_base::fs::LockFile;

// The held refresh lease of one (auth endpoint, identity) and the tokens
// read under it. Dropping it releases the lease.
struct RefreshLease {
    std::string auth_endpoint;  // without trailing "/"
    std::string identity;
    std::string sealed_token;
    std::string sealed_refresh_token;
    std::string token;
    std::string refresh_token;
    StoreLock lock;
};

struct TokenStoreOptions {
    // Reads VARN_AUTH_PATH and VARN_AUTH_STORE; the process environment when empty.
    varn_base::EnvLookup env;
    // The platform secret store; none: the store is off for this instance.
    std::shared_ptr<SecretStore> secure_store;
    // Each call of the secret store runs on the blocking pool under this
    // limit, on the runtime's clock; a call that overruns counts as the
    // store being unavailable.
    std::chrono::nanoseconds secure_store_limit = std::chrono::seconds(5);
    // The per-user folder when VARN_AUTH_PATH is unset; the engine's local
    // configuration folder when empty.
    std::function<std::optional<std::filesystem::path>()> default_folder;
};

// What storing a refreshed pair came to: stored, or the identity's entry
// had changed since the lease read it (its user token, opened, is given).
struct RefreshStored {
    bool changed = false;
    std::string current_token;
};

class TokenStore {
public:
    explicit TokenStore(TokenStoreOptions options);
    TokenStore(const TokenStore&) = delete;
    TokenStore& operator=(const TokenStore&) = delete;

    // ---- auth folder and store choice
    // VARN_AUTH_PATH when set and not empty, else the per-user folder; with
    // `create`, made (owner-only) with its parents.
    std::expected<std::filesystem::path, TokenStoreError> base_path(bool create) const;
    std::expected<std::filesystem::path, TokenStoreError> fallback_path(std::string_view name, bool create) const;
    std::expected<std::filesystem::path, TokenStoreError> token_map_path(bool create) const;
    // False when VARN_AUTH_STORE is exactly "fallback", when this instance
    // has no secret store, or once the secret store was found unavailable.
    bool use_secure_store() const;

    // ---- store locks
    varn_base::Task<std::expected<StoreLock, TokenStoreError>> lock_store_file(std::filesystem::path path);
    varn_base::Task<std::expected<StoreLock, TokenStoreError>> lock_token_map();

    // ---- the key
    // The stored key and counter, read afresh; makes (and stores) a new key,
    // after emptying the token map, only when no home holds one.
    varn_base::Task<std::expected<EncryptionKey, TokenStoreError>> load_secret(std::shared_ptr<const void> hold = {});
    varn_base::Task<std::expected<void, TokenStoreError>> store_secret(std::vector<uint8_t> secret,
                                                                       std::shared_ptr<const void> hold = {});
    // The cached key, loaded (or made) on first use.
    varn_base::Task<std::expected<EncryptionKey, TokenStoreError>> get_key();
    // Writes an empty token map (sign-out and key creation).
    varn_base::Task<std::expected<void, TokenStoreError>> reset_tokens();

    // ---- sealing
    varn_base::Task<std::expected<std::string, TokenStoreError>> encrypt_user_token(std::string token);
    varn_base::Task<std::expected<std::string, TokenStoreError>> decrypt_user_token(std::string sealed);

    // ---- the token map file (callers hold the cache, then tokens.toml.lock)
    std::expected<TokenMap, TokenStoreError> load_token_map() const;
    std::expected<void, TokenStoreError> store_token_map(const TokenMap& map) const;

    // ---- identities
    // The opened user token of `identity` at `auth_endpoint` (trailing "/"
    // ignored), from the first entry whose root domains admit `remote_domain`.
    varn_base::Task<std::expected<std::string, TokenStoreError>> load_user_token_checked(std::string remote_domain,
                                                                                          std::string auth_endpoint,
                                                                                          std::string identity);
    // The entries stored for `remote` exactly as given; empty on any failure.
    varn_base::Task<std::vector<IdentityToken>> identities_for_remote(std::string remote);
    // Their user ids, in stored order.
    varn_base::Task<std::vector<std::string>> list_identities(std::string auth_endpoint);
    // Seals and stores a sign-in's tokens. A new entry replaces the
    // identity's entry (keeping its refresh token when none is given).
    varn_base::Task<std::expected<void, TokenStoreError>> store_user_token(
        std::vector<std::string> acceptable_root_domains, std::string auth_endpoint, std::string user_id,
        std::string token, std::optional<std::string> refresh_token);

    // ---- refresh lease
    // Takes the lease of (auth endpoint, identity), polling its lock file
    // without blocking every 25 ms for at most `limit` on the runtime's
    // clock, then re-reads and opens the identity's two tokens.
    varn_base::Task<std::expected<RefreshLease, TokenStoreError>> acquire_refresh_lease(
        std::string auth_endpoint, std::string identity,
        std::chrono::nanoseconds limit = std::chrono::seconds(5));

    // Stores a refreshed pair over the exact sealed texts the lease read;
    // releases the lease when it returns.
    varn_base::Task<std::expected<RefreshStored, TokenStoreError>> store_refreshed_token(
        RefreshLease lease, std::string new_token, std::string refresh_token, std::vector<std::string> domains);

private:
    struct FileStamp {
        uint64_t dev = 0, ino = 0, size = 0;
        int64_t mtime_ns = 0;
        friend bool operator==(const FileStamp&, const FileStamp&) = default;
    };
    struct MapCache {
        std::optional<std::vector<RemoteIdentity>> remotes;
        std::optional<FileStamp> stamp;
    };
    enum class Reload { KeepOnFailure, FailUnlessAbsent };

    std::optional<std::string> env(const char* name) const;
    void mark_secure_store_unavailable(const SecretStoreFailure& why);
    varn_base::Task<std::expected<std::vector<uint8_t>, SecretStoreFailure>> secure_read();
    // `hold` (the counter's locks) stays held until the call really ends,
    // also when it overruns its limit and is given up on.
    varn_base::Task<std::expected<void, SecretStoreFailure>> secure_write(std::vector<uint8_t> secret,
                                                                          std::shared_ptr<const void> hold);
    varn_base::Task<std::expected<std::optional<std::vector<uint8_t>>, TokenStoreError>> read_fallback_secret();
    varn_base::Task<std::expected<void, TokenStoreError>> write_fallback_secret(const std::vector<uint8_t>& secret);
    varn_base::Task<std::expected<void, TokenStoreError>> remove_fallback_secret();
    // The counter's locks: the auth folder's, and while the Secret Service is
    // the key's home the entry's own, shared by every auth folder of the
    // user (one key, one counter).
    varn_base::Task<std::expected<std::shared_ptr<const void>, TokenStoreError>> lock_nonce();
    // With the cache held: reads the file when nothing is cached or its
    // stamp changed.
    varn_base::Task<void> fill_cache(MapCache& cache);
    // With the cache and tokens.toml.lock held.
    std::expected<void, TokenStoreError> reload_cache(MapCache& cache, Reload mode) const;
    std::optional<FileStamp> stamp_of_map() const;

    TokenStoreOptions options_;
    std::atomic<bool> fallback_forced_{false};
    varn_base::sync::Mutex<std::optional<EncryptionKey>> key_cache_;
    varn_base::sync::Mutex<MapCache> map_cache_;
};

namespace token_store {
// The product's store: the process environment and the desktop Secret Service.
TokenStore& process();
// Every trailing "/" removed.
std::string_view trim_endpoint(std::string_view auth_endpoint);
// "authentication-refresh-" and the unpadded base64url SHA-256 of the
// trimmed endpoint, a zero byte and the identity.
std::string lease_name(std::string_view auth_endpoint, std::string_view identity);
}  // namespace token_store

}  // namespace varn_credential
