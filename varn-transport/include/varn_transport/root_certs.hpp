#pragma once
// The trusted root certificates of TLS connections (grpcs channels, the auth
// channel, QUIC): `SSL_CERT_FILE` when set, else every file in the folders
// of `SSL_CERT_DIR` (':'-separated), else the system bundle. Blocking: run it
// on the blocking pool.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "varn_base/dirs.hpp"
#include "varn_transport/error.hpp"

namespace varn_transport::tls {

inline constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

struct RootCertificates {
    std::string pem;   // every certificate found, PEM, each once
    size_t count = 0;  // how many
};

// The certificates of the first source that is configured. Blocks that do
// not parse as certificates are skipped; a source without a single usable
// certificate fails with "failed to load native certificates". The
// environment is read through `env` (never the process environment in tests).
std::expected<RootCertificates, TransportError> load_native_certificates(
    const varn_base::EnvLookup& env, const std::filesystem::path& system_bundle = kSystemBundle);

}  // namespace varn_transport::tls
