#include "varn_credential/secret_store.hpp"

#include <string>

#include <fmt/core.h>
#include <libsecret/secret.h>

namespace varn_credential {

std::string SecretStoreFailure::to_string() const {
    switch (kind) {
        case Kind::NotFound: return "No matching entry found in secure storage";
        case Kind::NoAccess: return fmt::format("Couldn't access platform secure storage: {}", detail);
        case Kind::Platform: return fmt::format("Platform secure storage failure: {}", detail);
    }
    return "Platform secure storage failure";
}

namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

GHashTable* attributes(const std::string& target) {
    GHashTable* attrs = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(attrs, g_strdup("service"), g_strndup(kSecretService.data(), kSecretService.size()));
    g_hash_table_insert(attrs, g_strdup("user"), g_strndup(kSecretUser.data(), kSecretUser.size()));
    g_hash_table_insert(attrs, g_strdup("target"), g_strdup(target.c_str()));
    return attrs;
}

// Whether a D-Bus or connection failure means there is no store on this
// machine (no bus, no service to start). Anything else (a timeout, no reply,
// a refusal) is a store that is there but did not answer this call.
bool store_absent(const GError* error) {
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_FILE_NOT_FOUND:
            case G_DBUS_ERROR_BAD_ADDRESS:
            case G_DBUS_ERROR_NOT_SUPPORTED:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_FORK_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_NO_MEMORY:
            case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
            case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
            case G_DBUS_ERROR_SPAWN_FILE_INVALID:
            case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID: return true;
            default: return false;
        }
    }
    if (error->domain == G_IO_ERROR) {
        // No bus to connect to (no address, no socket, nothing listening).
        switch (error->code) {
            case G_IO_ERROR_TIMED_OUT:
            case G_IO_ERROR_CANCELLED:
            case G_IO_ERROR_BUSY:
            case G_IO_ERROR_WOULD_BLOCK:
            case G_IO_ERROR_PERMISSION_DENIED:
            case G_IO_ERROR_CLOSED:
            case G_IO_ERROR_BROKEN_PIPE: return false;
            default: return true;
        }
    }
    return false;
}

// D-Bus and service-lookup failures mean the store cannot be reached (and
// whether that is for good or for this call); others are answers of the
// store.
SecretStoreFailure failure_of(GError* error) {
    SecretStoreFailure f;
    f.detail = error && error->message ? error->message : "unknown error";
    bool unreachable = error && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
                                 (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT));
    f.kind = unreachable ? SecretStoreFailure::Kind::NoAccess : SecretStoreFailure::Kind::Platform;
    f.transient = unreachable && !store_absent(error);
    if (error) g_error_free(error);
    return f;
}

class DesktopSecretStore final : public SecretStore {
public:
    std::expected<std::vector<uint8_t>, SecretStoreFailure> read(std::string_view target) override {
        GError* error = nullptr;
        GHashTable* attrs = attributes(std::string(target));
        SecretValue* value = secret_password_lookupv_binary_sync(schema(), attrs, nullptr, &error);
        g_hash_table_unref(attrs);
        if (error) return std::unexpected(failure_of(error));
        if (!value) return std::unexpected(SecretStoreFailure{SecretStoreFailure::Kind::NotFound, {}});
        gsize len = 0;
        const gchar* data = secret_value_get(value, &len);
        std::vector<uint8_t> out(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + len);
        secret_value_unref(value);
        return out;
    }

    std::expected<void, SecretStoreFailure> write(std::string_view target,
                                                  const std::vector<uint8_t>& secret) override {
        GError* error = nullptr;
        std::string t(target);
        GHashTable* attrs = attributes(t);
        SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                              static_cast<gssize>(secret.size()), "application/octet-stream");
        std::string label = fmt::format("{} ({})", t, kSecretService);
        gboolean ok = secret_password_storev_binary_sync(schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                         value, nullptr, &error);
        secret_value_unref(value);
        g_hash_table_unref(attrs);
        if (!ok || error) return std::unexpected(failure_of(error));
        return {};
    }
};

}  // namespace

std::shared_ptr<SecretStore> desktop_secret_store() { return std::make_shared<DesktopSecretStore>(); }

}  // namespace varn_credential
