#pragma once
// The platform's per-user secret store, behind one small interface: the
// desktop Secret Service through libsecret in the product, a fake in tests.
// Entries are addressed by (service, user, target); secrets are raw bytes.
// Implementations block: the token store calls them on the blocking pool
// under a time limit.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varn_credential {

inline constexpr std::string_view kSecretService = "com.kavolingames.wyv";
inline constexpr std::string_view kSecretUser = "identity";

// Why the store could not serve a call. The text never carries the secret.
struct SecretStoreFailure {
    enum class Kind : uint8_t {
        NotFound,     // the store answered: no such entry
        NoAccess,     // the store cannot be reached (no session bus, no daemon, locked out)
        Platform,     // the store answered with a failure
    } kind = Kind::Platform;
    std::string detail;
    // NoAccess only: the store is there but this call got no answer (timed
    // out, no reply, access refused). Without it the platform has no store
    // at all (no session bus, no service), and the fallback file may serve.
    // A transient failure says nothing about what the store holds.
    bool transient = false;

    // "No matching entry found in secure storage",
    // "Couldn't access platform secure storage: {}",
    // "Platform secure storage failure: {}".
    std::string to_string() const;
};

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The entry's secret, exactly as stored.
    virtual std::expected<std::vector<uint8_t>, SecretStoreFailure> read(std::string_view target) = 0;
    // Replaces the entry's secret whole.
    virtual std::expected<void, SecretStoreFailure> write(std::string_view target,
                                                          const std::vector<uint8_t>& secret) = 0;
};

// The desktop Secret Service (schema "org.freedesktop.Secret.Generic",
// attributes service, user and target), through libsecret.
std::shared_ptr<SecretStore> desktop_secret_store();

}  // namespace varn_credential
