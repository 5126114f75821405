#include "varn_credential/token_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>

#include <fmt/core.h>

#include "varn_base/base64.hpp"
#include "varn_base/fs/replace_file.hpp"
#include "varn_base/log.hpp"
#include "varn_base/runtime.hpp"
#include "varn_base/text.hpp"
#include "varn_base/time.hpp"
#include "varn_credential/jwt.hpp"
#include "varn_credential/log_target.hpp"

namespace varn_credential {

using varn_base::IoError;
using varn_base::IoErrorKind;
using varn_base::Task;
using varn_error_set::foreign_error;
namespace fs = std::filesystem;
namespace log = varn_base::log;
namespace kind = varn_error_set::kind;

namespace {

constexpr std::string_view kFallbackUnavailable =
    "Failed to store secret in secure storage, encryption key will be stored in plain text";
constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;

std::unexpected<TokenStoreError> not_found(std::source_location where = std::source_location::current()) {
    return std::unexpected(TokenStoreError(varn_error_set::error(kind::TokenNotFound{}, where)));
}

template <class E, class M>
std::unexpected<TokenStoreError> wrap(E&& error, M&& message,
                                      std::source_location where = std::source_location::current()) {
    return std::unexpected(TokenStoreError(foreign_error(std::forward<E>(error), std::forward<M>(message), where)));
}

// Creates the folder and its missing parents; the folders made here are
// owner-only.
std::expected<void, IoError> create_folder(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return {};
    if (dir.has_parent_path() && dir.parent_path() != dir)
        if (auto r = create_folder(dir.parent_path()); !r) return r;
    if (::mkdir(dir.c_str(), kFolderMode) != 0 && errno != EEXIST) return std::unexpected(IoError::last_os_error());
    return {};
}

const IdentityToken* find_identity(const std::vector<RemoteIdentity>& remotes, std::string_view remote,
                                   std::string_view user_id, RemoteIdentity const** entry = nullptr) {
    for (const auto& r : remotes) {
        if (r.remote != remote) continue;
        if (entry) *entry = &r;
        for (const auto& t : r.token)
            if (t.user_id == user_id) return &t;
        return nullptr;
    }
    return nullptr;
}

}  // namespace

namespace token_store {

std::string_view trim_endpoint(std::string_view auth_endpoint) {
    while (!auth_endpoint.empty() && auth_endpoint.back() == '/') auth_endpoint.remove_suffix(1);
    return auth_endpoint;
}

std::string lease_name(std::string_view auth_endpoint, std::string_view identity) {
    std::string key(trim_endpoint(auth_endpoint));
    key.push_back('\0');
    key += identity;
    auto digest = varn_base::crypto::sha256(varn_base::base64::as_bytes(key));
    return "authentication-refresh-" + varn_base::base64::encode_url(digest);
}

TokenStore& process() {
    static TokenStore* store = [] {
        TokenStoreOptions options;
        options.secure_store = desktop_secret_store();
        return new TokenStore(std::move(options));
    }();
    return *store;
}

}  // namespace token_store

TokenStore::TokenStore(TokenStoreOptions options) : options_(std::move(options)) {}

std::optional<std::string> TokenStore::env(const char* name) const {
    if (options_.env) return options_.env(name);
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// ---------------------------------------------------------------- folder

namespace {

// The per-user folder: the injected one, or the engine's local configuration folder.
std::optional<fs::path> user_folder(const TokenStoreOptions& options) {
    if (options.default_folder) return options.default_folder();
    if (auto dirs = varn_base::project_dirs()) return dirs->config_local_dir;
    return std::nullopt;
}

}  // namespace

std::expected<fs::path, TokenStoreError> TokenStore::base_path(bool create) const {
    fs::path dir;
    if (auto v = env("VARN_AUTH_PATH"); v && !v->empty() && varn_base::is_valid_utf8(*v)) {
        dir = *v;
    } else {
        auto folder = user_folder(options_);
        if (!folder) return std::unexpected(TokenStoreError::internal("Failed to find base path"));
        dir = *folder;
    }
    if (create) {
        if (auto r = create_folder(dir); !r) {
            log::write(log::kWarn, kTokenStoreTarget, "Failed to find base path: {}", r.error());
            return wrap(r.error(), "Failed to find base path");
        }
    }
    return dir;
}

std::expected<fs::path, TokenStoreError> TokenStore::fallback_path(std::string_view name, bool create) const {
    auto dir = base_path(create);
    if (!dir) return std::unexpected(std::move(dir.error()));
    return *dir / fmt::format("sec-{}", name);
}

std::expected<fs::path, TokenStoreError> TokenStore::token_map_path(bool create) const {
    auto dir = base_path(create);
    if (!dir) return std::unexpected(std::move(dir.error()));
    return *dir / token_map::kFileName;
}

bool TokenStore::use_secure_store() const {
    if (!options_.secure_store || fallback_forced_.load(std::memory_order_acquire)) return false;
    auto v = env("VARN_AUTH_STORE");
    return !(v && *v == "fallback");
}

void TokenStore::mark_secure_store_unavailable(const SecretStoreFailure& why) {
    // One warning per store: from here on the fallback file serves.
    if (!fallback_forced_.exchange(true, std::memory_order_acq_rel))
        log::write(log::kWarn, kTokenStoreTarget, "{}: {}", kFallbackUnavailable, why.to_string());
}

// ---------------------------------------------------------------- locks

Task<std::expected<StoreLock, TokenStoreError>> TokenStore::lock_store_file(fs::path path) {
    auto job = varn_base::runtime::spawn_blocking([path = std::move(path)] {
        return varn_base::fs::acquire_file_lock(path);
    });
    auto joined = co_await std::move(job);
    if (!joined) co_return std::unexpected(TokenStoreError::internal("Failed to lock store file"));
    if (!*joined) {
        log::write(log::kWarn, kTokenStoreTarget, "Failed to lock store file: {}", joined->error());
        co_return wrap(std::move(joined->error()), "Failed to lock store file");
    }
    co_return std::move(**joined);
}

Task<std::expected<StoreLock, TokenStoreError>> TokenStore::lock_token_map() {
    auto path = token_map_path(true);
    if (!path) co_return std::unexpected(std::move(path.error()));
    co_return co_await lock_store_file(std::move(*path));
}

Task<std::expected<std::shared_ptr<const void>, TokenStoreError>> TokenStore::lock_nonce() {
    struct Held {
        std::optional<StoreLock> entry;
        std::optional<StoreLock> folder;
    };
    auto held = std::make_shared<Held>();
    if (use_secure_store()) {
        // The Secret Service's entry is one per user whatever the auth
        // folder: its counter is guarded in the user's own folder.
        auto user = user_folder(options_);
        if (!user) co_return std::unexpected(TokenStoreError::internal("Failed to find base path"));
        if (auto r = create_folder(*user); !r) {
            log::write(log::kWarn, kTokenStoreTarget, "Failed to find base path: {}", r.error());
            co_return wrap(r.error(), "Failed to find base path");
        }
        auto entry = co_await lock_store_file(*user / kSecretName);
        if (!entry) co_return std::unexpected(std::move(entry.error()));
        held->entry = std::move(*entry);
    }
    auto dir = base_path(true);
    if (!dir) co_return std::unexpected(std::move(dir.error()));
    auto folder = co_await lock_store_file(*dir / "encryption-nonce");
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    held->folder = std::move(*folder);
    co_return std::shared_ptr<const void>(std::move(held));
}

// ---------------------------------------------------------------- secret homes

Task<std::expected<std::vector<uint8_t>, SecretStoreFailure>> TokenStore::secure_read() {
    auto store = options_.secure_store;
    auto call = [](std::shared_ptr<SecretStore> s) -> Task<std::expected<std::vector<uint8_t>, SecretStoreFailure>> {
        auto job = varn_base::runtime::spawn_blocking([s] { return s->read(kSecretName); });
        auto joined = co_await std::move(job);
        if (!joined) co_return std::unexpected(SecretStoreFailure{SecretStoreFailure::Kind::Platform, "call failed"});
        co_return std::move(*joined);
    };
    auto r = co_await varn_base::time::timeout(options_.secure_store_limit, call(std::move(store)));
    if (!r) co_return std::unexpected(SecretStoreFailure{SecretStoreFailure::Kind::NoAccess, "timed out", true});
    co_return std::move(*r);
}

Task<std::expected<void, SecretStoreFailure>> TokenStore::secure_write(std::vector<uint8_t> secret,
                                                                       std::shared_ptr<const void> hold) {
    auto store = options_.secure_store;
    auto call = [](std::shared_ptr<SecretStore> s, std::shared_ptr<std::vector<uint8_t>> bytes,
                   std::shared_ptr<const void> hold) -> Task<std::expected<void, SecretStoreFailure>> {
        // A write given up on may still land: until it has, nobody else may
        // read or move the counter.
        auto job = varn_base::runtime::spawn_blocking([s, bytes, hold = std::move(hold)] {
            auto r = s->write(kSecretName, *bytes);
            varn_base::crypto::wipe(*bytes);
            return r;
        });
        auto joined = co_await std::move(job);
        if (!joined) co_return std::unexpected(SecretStoreFailure{SecretStoreFailure::Kind::Platform, "call failed"});
        co_return std::move(*joined);
    };
    auto shared = std::make_shared<std::vector<uint8_t>>(std::move(secret));
    auto r = co_await varn_base::time::timeout(options_.secure_store_limit, call(std::move(store), shared, std::move(hold)));
    if (!r) co_return std::unexpected(SecretStoreFailure{SecretStoreFailure::Kind::NoAccess, "timed out", true});
    co_return std::move(*r);
}

// None: the file does not exist.
Task<std::expected<std::optional<std::vector<uint8_t>>, TokenStoreError>> TokenStore::read_fallback_secret() {
    auto path = fallback_path(kSecretName, false);
    if (!path) {
        log::write(log::kWarn, kTokenStoreTarget, "Failed to make fallback path: {}", path.error().to_string());
        co_return wrap(std::move(path.error()), "Failed to make fallback path");
    }
    struct stat st{};
    if (::lstat(path->c_str(), &st) != 0) {
        if (errno == ENOENT) co_return std::optional<std::vector<uint8_t>>{};
        IoError e = IoError::last_os_error();
        log::write(log::kWarn, kTokenStoreTarget, "Failed to read secret from fallback path: {}", e);
        co_return wrap(e, "Failed to read secret from fallback path");
    }
    auto lock = co_await lock_store_file(*path);
    if (!lock) co_return std::unexpected(std::move(lock.error()));
    auto bytes = varn_base::fs::read_file(*path);
    if (!bytes) {
        if (bytes.error().kind() == IoErrorKind::NotFound) co_return std::optional<std::vector<uint8_t>>{};
        log::write(log::kWarn, kTokenStoreTarget, "Failed to read secret from fallback path: {}", bytes.error());
        co_return wrap(bytes.error(), "Failed to read secret from fallback path");
    }
    co_return std::optional<std::vector<uint8_t>>(std::move(*bytes));
}

Task<std::expected<void, TokenStoreError>> TokenStore::write_fallback_secret(const std::vector<uint8_t>& secret) {
    auto path = fallback_path(kSecretName, true);
    if (!path) {
        log::write(log::kWarn, kTokenStoreTarget, "Failed to make fallback path: {}", path.error().to_string());
        co_return wrap(std::move(path.error()), "Failed to make fallback path");
    }
    auto lock = co_await lock_store_file(*path);
    if (!lock) co_return std::unexpected(std::move(lock.error()));
    if (auto r = varn_base::fs::replace_file(*path, secret, kFileMode); !r) {
        log::write(log::kWarn, kTokenStoreTarget, "Failed to write secret to fallback path: {}", r.error());
        co_return wrap(r.error(), "Failed to write secret to fallback path");
    }
    co_return std::expected<void, TokenStoreError>{};
}

Task<std::expected<void, TokenStoreError>> TokenStore::remove_fallback_secret() {
    auto path = fallback_path(kSecretName, false);
    if (!path) co_return std::expected<void, TokenStoreError>{};
    struct stat st{};
    if (::lstat(path->c_str(), &st) != 0) co_return std::expected<void, TokenStoreError>{};
    auto lock = co_await lock_store_file(*path);
    if (!lock) co_return std::unexpected(std::move(lock.error()));
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
        IoError e = IoError::last_os_error();
        log::write(log::kWarn, kTokenStoreTarget, "Failed to remove fallback secret: {}", e);
        co_return wrap(e, "Failed to remove fallback secret");
    }
    co_return std::expected<void, TokenStoreError>{};
}

Task<std::expected<void, TokenStoreError>> TokenStore::store_secret(std::vector<uint8_t> secret,
                                                                   std::shared_ptr<const void> hold) {
    if (use_secure_store()) {
        auto written = co_await secure_write(secret, std::move(hold));
        if (written) {
            varn_base::crypto::wipe(secret);
            // The key has one live home: a fallback copy from a time without
            // the Secret Service goes.
            co_return co_await remove_fallback_secret();
        }
        if (written.error().kind != SecretStoreFailure::Kind::NoAccess || written.error().transient) {
            // A store that answers but refuses is not a reason to keep the
            // key in the clear. A write that got no answer may still land
            // later: the file taking over now would leave two homes whose
            // counters race, so it fails instead.
            log::write(log::kWarn, kTokenStoreTarget, "Failed to store secret in secure storage: {}",
                       written.error().to_string());
            varn_base::crypto::wipe(secret);
            co_return wrap(written.error(), "Failed to store secret in secure storage");
        }
        mark_secure_store_unavailable(written.error());
    }
    auto r = co_await write_fallback_secret(secret);
    varn_base::crypto::wipe(secret);
    co_return r;
}

// ---------------------------------------------------------------- the key

Task<std::expected<EncryptionKey, TokenStoreError>> TokenStore::load_secret(std::shared_ptr<const void> hold) {
    auto damaged = [] {
        return std::unexpected(TokenStoreError::internal("Stored encryption key is damaged"));
    };
    std::optional<EncryptionKey> from_secure;
    std::optional<SecretStoreFailure> unanswered;
    if (use_secure_store()) {
        auto r = co_await secure_read();
        if (r) {
            if (r->size() < 5) {
                varn_base::crypto::wipe(*r);
                co_return damaged();
            }
            auto k = token_store::split_key_record(*r);
            varn_base::crypto::wipe(*r);
            from_secure = std::move(*k);
        } else {
            log::write(log::kDebug, kTokenStoreTarget, "Failed to load secret from secure store {}: {}", kSecretName,
                       r.error().to_string());
            if (r.error().kind == SecretStoreFailure::Kind::NoAccess && r.error().transient) {
                // The store is there but did not answer: the key may well be
                // in it. Only a key already in the fallback file may serve;
                // making a new one would orphan every sealed token.
                unanswered = std::move(r.error());
            } else if (r.error().kind == SecretStoreFailure::Kind::NoAccess) {
                mark_secure_store_unavailable(r.error());
            } else if (r.error().kind != SecretStoreFailure::Kind::NotFound) {
                co_return wrap(r.error(), "Failed to load secret from secure store");
            }
        }
    }

    auto file = co_await read_fallback_secret();
    if (!file) co_return std::unexpected(std::move(file.error()));
    if (unanswered) {
        if (!*file) co_return wrap(*unanswered, "Failed to load secret from secure store");
        mark_secure_store_unavailable(*unanswered);
    }
    std::optional<EncryptionKey> from_file;
    if (*file) {
        if ((*file)->size() < 5) {
            varn_base::crypto::wipe(**file);
            co_return damaged();
        }
        from_file = std::move(*token_store::split_key_record(**file));
        varn_base::crypto::wipe(**file);
    }

    if (from_secure) {
        if (from_file && from_file->key == from_secure->key) {
            // Both homes hold the key: the higher counter is the live one.
            if (from_file->nonce_counter > from_secure->nonce_counter) {
                auto record = token_store::with_counter_prefix(from_file->key, from_file->nonce_counter);
                if (auto s = co_await store_secret(std::move(record), hold); !s) co_return std::unexpected(std::move(s.error()));
                co_return std::move(*from_file);
            }
            if (auto rm = co_await remove_fallback_secret(); !rm) co_return std::unexpected(std::move(rm.error()));
        }
        co_return std::move(*from_secure);
    }
    if (from_file) co_return std::move(*from_file);

    log::write(log::kDebug, kTokenStoreTarget,
               "Encryption key not found in secure store or fallback, generate new key and reset tokens");
    auto record = token_store::generate_key();
    if (!record) co_return std::unexpected(std::move(record.error()));
    if (auto reset = co_await reset_tokens(); !reset) {
        varn_base::crypto::wipe(*record);
        co_return std::unexpected(std::move(reset.error()));
    }
    auto key = token_store::split_key_record(*record);
    if (auto s = co_await store_secret(std::move(*record), hold); !s) co_return std::unexpected(std::move(s.error()));
    co_return std::move(*key);
}

Task<std::expected<EncryptionKey, TokenStoreError>> TokenStore::get_key() {
    {
        auto cache = co_await key_cache_.lock();
        if (*cache) co_return (*cache)->copy();
    }
    // Making a key must not race another process's: load-or-create runs
    // under the counter's lock, and the cache is looked at again inside.
    auto nonce = co_await lock_nonce();
    if (!nonce) co_return std::unexpected(std::move(nonce.error()));
    auto cache = co_await key_cache_.lock();
    if (*cache) co_return (*cache)->copy();
    auto key = co_await load_secret(*nonce);
    if (!key) co_return std::unexpected(std::move(key.error()));
    *cache = key->copy();
    co_return std::move(*key);
}

Task<std::expected<void, TokenStoreError>> TokenStore::reset_tokens() {
    auto cache = co_await map_cache_.lock();
    auto lock = co_await lock_token_map();
    if (!lock) co_return std::unexpected(std::move(lock.error()));
    if (auto w = store_token_map(TokenMap{}); !w) co_return std::unexpected(std::move(w.error()));
    if (cache->remotes) cache->remotes->clear();
    cache->stamp = stamp_of_map();
    co_return std::expected<void, TokenStoreError>{};
}

// ---------------------------------------------------------------- sealing

Task<std::expected<std::string, TokenStoreError>> TokenStore::encrypt_user_token(std::string token) {
    auto nonce_lock = co_await lock_nonce();
    if (!nonce_lock) co_return std::unexpected(std::move(nonce_lock.error()));
    EncryptionKey key;
    {
        auto cache = co_await key_cache_.lock();
        auto loaded = co_await load_secret(*nonce_lock);
        if (!loaded) co_return std::unexpected(std::move(loaded.error()));
        if (loaded->nonce_counter == 0xFFFFFFFFu)
            co_return std::unexpected(TokenStoreError::internal("Encryption nonce exhausted"));
        auto next = token_store::with_counter_prefix(loaded->key, loaded->nonce_counter + 1);
        if (auto s = co_await store_secret(std::move(next), *nonce_lock); !s)
            co_return std::unexpected(std::move(s.error()));
        if (use_secure_store()) {
            // The service must hold the advanced counter before its old value
            // is used: anything else (a late write of another's, an entry
            // changed under us) could hand the same nonce out twice.
            auto check = co_await secure_read();
            bool advanced = false;
            if (check && check->size() >= 5) {
                auto now = token_store::split_key_record(*check);
                advanced = now && now->key == loaded->key && now->nonce_counter >= loaded->nonce_counter + 1;
            }
            if (check) varn_base::crypto::wipe(*check);
            if (!advanced) {
                log::write(log::kWarn, kTokenStoreTarget, "Encryption nonce was not advanced in secure storage");
                co_return std::unexpected(TokenStoreError::internal("Encryption nonce was not advanced in secure storage"));
            }
        }
        *cache = EncryptionKey(loaded->key, loaded->nonce_counter + 1);
        key = std::move(*loaded);
    }
    auto cipher = token_store::aead_key(key.key);
    if (!cipher) co_return std::unexpected(std::move(cipher.error()));
    std::vector<uint8_t> plain(token.begin(), token.end());
    plain.resize(plain.size() + 16, 0);
    auto nonce = token_store::nonce_for_counter(key.nonce_counter);
    auto sealed = cipher->seal(nonce, {}, plain);
    varn_base::crypto::wipe(plain);
    if (!sealed) {
        log::write(log::kWarn, kTokenStoreTarget, "Failed to encrypt user token: {}", sealed.error().to_string());
        co_return wrap(sealed.error(), "Failed to encrypt user token");
    }
    auto out = token_store::with_counter_prefix(*sealed, key.nonce_counter);
    co_return varn_base::base64::encode(out);
}

namespace {
struct Utf8Failure {
    varn_base::Utf8Error e;
    std::string to_string() const { return e.to_string(); }
};
}  // namespace

Task<std::expected<std::string, TokenStoreError>> TokenStore::decrypt_user_token(std::string sealed) {
    auto key = co_await get_key();
    if (!key) co_return std::unexpected(std::move(key.error()));
    auto fail = [](const auto& cause) {
        log::write(log::kWarn, kTokenStoreTarget, "Failed to decrypt user token: {}", cause.to_string());
        return wrap(cause, "Failed to decrypt user token");
    };
    auto decoded = varn_base::base64::decode(sealed);
    if (!decoded) co_return fail(decoded.error());
    const varn_base::crypto::CryptoError cipher_failure{"aead::Error"};
    if (decoded->size() < 4) co_return fail(cipher_failure);
    uint32_t counter = uint32_t{(*decoded)[0]} | (uint32_t{(*decoded)[1]} << 8) | (uint32_t{(*decoded)[2]} << 16) |
                       (uint32_t{(*decoded)[3]} << 24);
    auto cipher = token_store::aead_key(key->key);
    if (!cipher) co_return std::unexpected(std::move(cipher.error()));
    if (decoded->size() < 20) co_return fail(cipher_failure);
    auto nonce = token_store::nonce_for_counter(counter);
    auto plain = cipher->open(nonce, {}, std::span(*decoded).subspan(4));
    if (!plain) co_return fail(plain.error());
    if (plain->size() >= 16) plain->resize(plain->size() - 16);
    std::string text(plain->begin(), plain->end());
    varn_base::crypto::wipe(*plain);
    if (auto bad = varn_base::utf8_error(text)) co_return fail(Utf8Failure{*bad});
    co_return text;
}

// ---------------------------------------------------------------- the map file

std::expected<TokenMap, TokenStoreError> TokenStore::load_token_map() const {
    auto path = token_map_path(false);
    if (!path) return std::unexpected(std::move(path.error()));
    auto bytes = varn_base::fs::read_file(*path);
    if (!bytes) {
        if (bytes.error().kind() == IoErrorKind::NotFound)
            log::write(log::kDebug, kTokenStoreTarget, "Failed to load token map file: {}", bytes.error());
        else
            log::write(log::kWarn, kTokenStoreTarget, "Failed to read token map file in {}: {}",
                       varn_base::display(*path), bytes.error());
        return wrap(bytes.error(), "Failed to load token map");
    }
    std::string text(bytes->begin(), bytes->end());
    if (!varn_base::is_valid_utf8(text)) {
        auto e = IoError::simple(IoErrorKind::InvalidData, "stream did not contain valid UTF-8");
        log::write(log::kWarn, kTokenStoreTarget, "Failed to read token map file in {}: {}", varn_base::display(*path), e);
        return wrap(e, "Failed to load token map");
    }
    auto map = token_map::parse(text);
    if (!map) {
        log::write(log::kWarn, kTokenStoreTarget, "Failed to parse token map file in {}: {}", varn_base::display(*path),
                   map.error());
        return wrap(map.error(), "Failed to load token map");
    }
    return std::move(*map);
}

std::expected<void, TokenStoreError> TokenStore::store_token_map(const TokenMap& map) const {
    auto path = token_map_path(true);
    if (!path) return std::unexpected(std::move(path.error()));
    std::string text = token_map::render(map);
    if (auto r = varn_base::fs::replace_file(*path, varn_base::base64::as_bytes(text), kFileMode); !r) {
        log::write(log::kWarn, kTokenStoreTarget, "Failed to store token map: {}", r.error());
        return wrap(r.error(), "Failed to store token map");
    }
    return {};
}

std::optional<TokenStore::FileStamp> TokenStore::stamp_of_map() const {
    auto path = token_map_path(false);
    if (!path) return std::nullopt;
    struct stat st{};
    if (::stat(path->c_str(), &st) != 0) return std::nullopt;
    return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<uint64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::expected<void, TokenStoreError> TokenStore::reload_cache(MapCache& cache, Reload mode) const {
    auto stamp = stamp_of_map();
    auto map = load_token_map();
    if (!map) {
        const auto* src = map.error().internal_source();
        bool absent = false;
        if (src && *src && (*src)->type_id() == varn_error_set::type_id_of<IoError>())
            absent = static_cast<const varn_error_set::ForeignError<IoError>&>(**src).value().kind() ==
                     IoErrorKind::NotFound;
        if (absent) {
            // No file: nothing is signed in (another process may have removed it).
            cache.remotes.reset();
            cache.stamp.reset();
            return {};
        }
        if (mode == Reload::FailUnlessAbsent) return std::unexpected(std::move(map.error()));
        return {};
    }
    cache.remotes = std::move(map->remotes);
    cache.stamp = stamp;
    return {};
}

Task<void> TokenStore::fill_cache(MapCache& cache) {
    // Another process's sign-in changes the file: the stamp shows it.
    if (cache.remotes && cache.stamp && stamp_of_map() == cache.stamp) co_return;
    auto lock = co_await lock_token_map();
    if (!lock) co_return;
    (void)reload_cache(cache, Reload::KeepOnFailure);
}

// ---------------------------------------------------------------- identities

Task<std::expected<std::string, TokenStoreError>> TokenStore::load_user_token_checked(std::string remote_domain,
                                                                                       std::string auth_endpoint,
                                                                                       std::string identity) {
    std::string endpoint(token_store::trim_endpoint(auth_endpoint));
    if (endpoint.empty()) {
        log::write(log::kDebug, kTokenStoreTarget, "Load user token failed, no auth endpoint provided");
        co_return not_found();
    }
    if (identity.empty()) {
        log::write(log::kDebug, kTokenStoreTarget, "Load user token failed, no identity");
        co_return not_found();
    }
    std::optional<std::string> sealed;
    {
        auto cache = co_await map_cache_.lock();
        co_await fill_cache(*cache);
        if (cache->remotes) {
            for (const auto& r : *cache->remotes) {
                if (r.remote != endpoint) continue;
                for (const auto& t : r.token) {
                    if (t.user_id != identity) continue;
                    bool admitted;
                    if (t.acceptable_root_domains.empty()) {
                        // No list: only the issuing endpoint's own domain.
                        std::string own = jwt::remote_domain_or_empty(r.remote);
                        admitted = !own.empty() && own == remote_domain;
                    } else {
                        admitted = jwt::matches_root_domain(remote_domain, t.acceptable_root_domains);
                    }
                    if (admitted) {
                        sealed = t.token;
                        break;
                    }
                }
                break;
            }
        }
    }
    if (!sealed) co_return not_found();
    co_return co_await decrypt_user_token(std::move(*sealed));
}

Task<std::vector<IdentityToken>> TokenStore::identities_for_remote(std::string remote) {
    auto cache = co_await map_cache_.lock();
    co_await fill_cache(*cache);
    if (cache->remotes)
        for (const auto& r : *cache->remotes)
            if (r.remote == remote) co_return r.token;
    co_return std::vector<IdentityToken>{};
}

Task<std::vector<std::string>> TokenStore::list_identities(std::string auth_endpoint) {
    auto entries = co_await identities_for_remote(std::move(auth_endpoint));
    std::vector<std::string> ids;
    for (auto& e : entries) ids.push_back(std::move(e.user_id));
    co_return ids;
}

Task<std::expected<void, TokenStoreError>> TokenStore::store_user_token(std::vector<std::string> roots,
                                                                         std::string auth_endpoint,
                                                                         std::string user_id, std::string token,
                                                                         std::optional<std::string> refresh_token) {
    std::string endpoint(token_store::trim_endpoint(auth_endpoint));
    std::string own = jwt::remote_domain_or_empty(endpoint);
    if (!own.empty()) roots.push_back(std::move(own));
    auto sealed = co_await encrypt_user_token(std::move(token));
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));
    std::optional<std::string> sealed_refresh;
    if (refresh_token) {
        auto s = co_await encrypt_user_token(std::move(*refresh_token));
        if (!s) co_return std::unexpected(std::move(s.error()));
        sealed_refresh = std::move(*s);
    }
    IdentityToken record{user_id, std::move(*sealed), std::move(roots), std::move(sealed_refresh)};

    auto cache = co_await map_cache_.lock();
    auto lock = co_await lock_token_map();
    if (!lock) co_return std::unexpected(std::move(lock.error()));
    // A file that exists but cannot be read is never overwritten: it may
    // hold other identities.
    if (auto r = reload_cache(*cache, Reload::FailUnlessAbsent); !r) co_return std::unexpected(std::move(r.error()));
    std::vector<RemoteIdentity> copy = cache->remotes.value_or(std::vector<RemoteIdentity>{});
    bool placed = false;
    for (auto& r : copy) {
        if (r.remote != endpoint) continue;
        for (auto& t : r.token) {
            if (t.user_id != user_id) continue;
            if (!record.refresh_token) record.refresh_token = std::move(t.refresh_token);
            t = std::move(record);
            placed = true;
            break;
        }
        if (!placed) r.token.push_back(std::move(record));
        placed = true;
        break;
    }
    if (!placed) copy.push_back(RemoteIdentity{endpoint, {std::move(record)}});
    TokenMap map{std::move(copy)};
    if (auto w = store_token_map(map); !w) co_return std::unexpected(std::move(w.error()));
    cache->remotes = std::move(map.remotes);
    cache->stamp = stamp_of_map();
    co_return std::expected<void, TokenStoreError>{};
}

// ---------------------------------------------------------------- refresh lease

Task<std::expected<RefreshLease, TokenStoreError>> TokenStore::acquire_refresh_lease(std::string auth_endpoint,
                                                                                      std::string identity,
                                                                                      std::chrono::nanoseconds limit) {
    std::string endpoint(token_store::trim_endpoint(auth_endpoint));
    if (endpoint.empty() || identity.empty()) co_return not_found();
    auto dir = base_path(true);
    if (!dir) co_return std::unexpected(std::move(dir.error()));
    fs::path path = *dir / token_store::lease_name(endpoint, identity);

    // Polled without blocking: a holder that never lets go strands no
    // thread, and giving up leaves nothing behind.
    auto deadline = varn_base::time::now() + limit;
    std::optional<StoreLock> lease;
    for (;;) {
        auto job = varn_base::runtime::spawn_blocking([path] {
            varn_base::fs::LockOptions options;
            options.wait = varn_base::fs::LockWait::Try;
            return varn_base::fs::acquire_file_lock(path, options);
        });
        auto joined = co_await std::move(job);
        if (!joined) co_return std::unexpected(TokenStoreError::internal("Failed to lock store file"));
        if (*joined) {
            lease.emplace(std::move(**joined));
            break;
        }
        if (joined->error().kind() != IoErrorKind::WouldBlock) {
            log::write(log::kWarn, kTokenStoreTarget, "Failed to lock store file: {}", joined->error());
            co_return wrap(std::move(joined->error()), "Failed to lock store file");
        }
        auto now = varn_base::time::now();
        if (now >= deadline) co_return std::unexpected(TokenStoreError::internal("Refresh lease timed out"));
        co_await varn_base::time::sleep_until(std::min(deadline, now + std::chrono::milliseconds(25)));
    }

    std::string sealed_token, sealed_refresh;
    {
        auto cache = co_await map_cache_.lock();
        auto lock = co_await lock_token_map();
        if (!lock) co_return std::unexpected(std::move(lock.error()));
        (void)reload_cache(*cache, Reload::KeepOnFailure);
        if (!cache->remotes) co_return not_found();
        const IdentityToken* entry = find_identity(*cache->remotes, endpoint, identity);
        if (!entry) co_return not_found();
        if (!entry->refresh_token) co_return not_found();
        sealed_token = entry->token;
        sealed_refresh = *entry->refresh_token;
    }
    auto token = co_await decrypt_user_token(sealed_token);
    if (!token) co_return std::unexpected(std::move(token.error()));
    auto refresh = co_await decrypt_user_token(sealed_refresh);
    if (!refresh) co_return std::unexpected(std::move(refresh.error()));
    co_return RefreshLease{std::move(endpoint), std::move(identity), std::move(sealed_token), std::move(sealed_refresh),
                           std::move(*token), std::move(*refresh), std::move(*lease)};
}

Task<std::expected<RefreshStored, TokenStoreError>> TokenStore::store_refreshed_token(
    RefreshLease lease, std::string new_token, std::string refresh_token, std::vector<std::string> domains) {
    std::string own = jwt::remote_domain_or_empty(lease.auth_endpoint);
    if (!own.empty() && std::find(domains.begin(), domains.end(), own) == domains.end()) domains.push_back(own);
    auto sealed = co_await encrypt_user_token(std::move(new_token));
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));
    auto sealed_refresh = co_await encrypt_user_token(std::move(refresh_token));
    if (!sealed_refresh) co_return std::unexpected(std::move(sealed_refresh.error()));

    std::string current;
    {
        auto cache = co_await map_cache_.lock();
        auto lock = co_await lock_token_map();
        if (!lock) co_return std::unexpected(std::move(lock.error()));
        if (auto r = reload_cache(*cache, Reload::FailUnlessAbsent); !r) co_return std::unexpected(std::move(r.error()));
        if (!cache->remotes) co_return not_found();
        const IdentityToken* entry = find_identity(*cache->remotes, lease.auth_endpoint, lease.identity);
        if (!entry) co_return not_found();
        if (entry->token != lease.sealed_token || entry->refresh_token != lease.sealed_refresh_token) {
            // Someone signed in again meanwhile: theirs wins.
            current = entry->token;
        } else {
            std::vector<RemoteIdentity> copy = *cache->remotes;
            for (auto& r : copy) {
                if (r.remote != lease.auth_endpoint) continue;
                for (auto& t : r.token) {
                    if (t.user_id != lease.identity) continue;
                    t.token = std::move(*sealed);
                    t.acceptable_root_domains = std::move(domains);
                    t.refresh_token = std::move(*sealed_refresh);
                    break;
                }
                break;
            }
            TokenMap map{std::move(copy)};
            if (auto w = store_token_map(map); !w) co_return std::unexpected(std::move(w.error()));
            cache->remotes = std::move(map.remotes);
            cache->stamp = stamp_of_map();
            co_return RefreshStored{};
        }
    }
    auto opened = co_await decrypt_user_token(std::move(current));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return RefreshStored{true, std::move(*opened)};
}

}  // namespace varn_credential
