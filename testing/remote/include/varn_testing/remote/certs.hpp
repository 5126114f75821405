#pragma once
// Throwaway certificates for loopback TLS tests, made in memory with
// OpenSSL: a certificate authority and server certificates it signs.
#include <string>
#include <string_view>
#include <vector>

namespace varn_testing::certs {

struct KeyPair {
    std::string cert_pem;
    std::string key_pem;
};

// A self-signed authority (P-256, valid from an hour ago for two days).
KeyPair make_authority(std::string_view common_name);

// A server certificate signed by `authority` for the given DNS names and IP
// addresses (subject alternative names), usable for TLS server auth.
KeyPair issue_server(const KeyPair& authority, std::string_view common_name, const std::vector<std::string>& dns,
                     const std::vector<std::string>& ips);

}  // namespace varn_testing::certs
