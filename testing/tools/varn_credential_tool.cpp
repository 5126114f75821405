// The child program of the token store's multi-process tests. Each command
// works on the auth folder given first, with the fallback file as the key's
// home (no Secret Service), and prints one line per result:
//
//   seal <folder> <count>         seals <count> tokens; prints each one's counter
//   key <folder>                  opens the key; prints its SHA-256 (never the key)
//   probe <folder>                reads the key entry of the desktop Secret
//                                 Service; prints "found", "not-found",
//                                 "no-access" (no service on this machine),
//                                 "no-answer" (a service that did not answer)
//                                 or "platform"
//   keyring <folder>              with the desktop Secret Service as the key's
//                                 home: seals and opens a token, prints
//                                 "keyring" when the key went there and no
//                                 fallback file exists
//   lease <folder> <endpoint> <identity>
//                                 takes the refresh lease, prints "held", holds
//                                 it until stdin closes
#include <cstdio>
#include <string>
#include <unistd.h>

#include <fmt/core.h>

#include "varn_base/base64.hpp"
#include "varn_base/crypto.hpp"
#include "varn_base/runtime.hpp"
#include "varn_credential/token_store.hpp"
#include "varn_testing/fixtures.hpp"

using namespace varn_credential;

namespace {

varn_base::Task<int> run(int argc, char** argv) {
    std::string cmd = argv[1];
    TokenStoreOptions options;
    options.env = varn_testing::env_of({{"VARN_AUTH_PATH", argv[2]}, {"VARN_AUTH_STORE", "fallback"}});
    TokenStore store(std::move(options));
    if (cmd == "seal" && argc == 4) {
        int count = std::stoi(argv[3]);
        for (int i = 0; i < count; ++i) {
            auto sealed = co_await store.encrypt_user_token(fmt::format("token-{}", i));
            if (!sealed) {
                fmt::print("error {}\n", sealed.error().to_string());
                co_return 1;
            }
            auto raw = varn_base::base64::decode(*sealed);
            uint32_t c = uint32_t{(*raw)[0]} | (uint32_t{(*raw)[1]} << 8) | (uint32_t{(*raw)[2]} << 16) |
                         (uint32_t{(*raw)[3]} << 24);
            fmt::print("{}\n", c);
        }
        co_return 0;
    }
    if (cmd == "key" && argc == 3) {
        auto key = co_await store.get_key();
        if (!key) {
            fmt::print("error {}\n", key.error().to_string());
            co_return 1;
        }
        auto d = varn_base::crypto::sha256(key->key);
        fmt::print("{}\n", varn_base::base64::encode(d));
        co_return 0;
    }
    if (cmd == "probe" && argc == 3) {
        auto r = desktop_secret_store()->read(kSecretName);
        if (r) {
            fmt::print("found\n");
        } else {
            using K = SecretStoreFailure::Kind;
            auto k = r.error().kind;
            const bool no_answer = k == K::NoAccess && r.error().transient;
            fmt::print("{}\n", k == K::NotFound ? "not-found" : no_answer ? "no-answer" : k == K::NoAccess ? "no-access" : "platform");
        }
        co_return 0;
    }
    if (cmd == "keyring" && argc == 3) {
        TokenStoreOptions k;
        k.env = varn_testing::env_of({{"VARN_AUTH_PATH", argv[2]}});
        auto desktop = desktop_secret_store();
        k.secure_store = desktop;
        TokenStore keyed(std::move(k));
        auto sealed = co_await keyed.encrypt_user_token("through the keyring");
        if (!sealed) {
            fmt::print("error {}\n", sealed.error().to_string());
            co_return 1;
        }
        auto opened = co_await keyed.decrypt_user_token(*sealed);
        auto entry = desktop->read(kSecretName);
        bool file = std::filesystem::exists(std::filesystem::path(argv[2]) / "sec-varn_encryption_key");
        bool ok = opened && *opened == "through the keyring" && entry && entry->size() == 36 && !file;
        fmt::print("{}\n", ok ? "keyring" : "mismatch");
        co_return 0;
    }
    if (cmd == "lease" && argc == 5) {
        auto lease = co_await store.acquire_refresh_lease(argv[3], argv[4], std::chrono::seconds(60));
        if (!lease) {
            fmt::print("error {}\n", lease.error().to_string());
            co_return 1;
        }
        fmt::print("held {}\n", lease->token);
        std::fflush(stdout);
        char c;
        while (::read(0, &c, 1) > 0) {
        }
        co_return 0;
    }
    fmt::print("usage\n");
    co_return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    int rc = varn_base::runtime::block_on(run(argc, argv));
    std::fflush(stdout);
    return rc;
}
