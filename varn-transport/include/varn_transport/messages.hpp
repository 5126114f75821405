#pragma once
// The transport layer's context messages: each names what was being
// attempted when a failure from outside the engine's error model (URL
// parsing, address resolution, certificates, TLS, gRPC, QUIC, JWT decoding)
// is wrapped into an `Internal` transport error. "{}" takes the value named
// beside each.
#include <string_view>

namespace varn_transport::messages {

inline constexpr std::string_view kRemoteInvalid = "remote {} is invalid";            // the remote URL
inline constexpr std::string_view kConnect = "connect: {}";                           // the remote
inline constexpr std::string_view kConfiguringTls = "configuring TLS for {}";         // the remote
inline constexpr std::string_view kSettingUserAgent = "setting user agent for {}";    // the remote
inline constexpr std::string_view kLoadingCaCertificate = "loading CA certificate from {}";          // a path
inline constexpr std::string_view kLoadingClientCertificate = "loading client certificate from {}";  // a path
inline constexpr std::string_view kLoadingCertificateChain = "loading certificate chain from {}";    // a path
inline constexpr std::string_view kLoadingPrivateKey = "loading private key from {}";                // a path
inline constexpr std::string_view kBuildingClientAuthChain = "building client auth certificate chain";
inline constexpr std::string_view kConfiguringQuicCrypto = "configuring QUIC client crypto";
inline constexpr std::string_view kConnectingTo = "connecting to {}";                 // the remote
// the remote; the repository id as 32 lower-case hexadecimal digits
inline constexpr std::string_view kInitialQuicStream = "creating initial QUIC stream to {} for repository {}";
inline constexpr std::string_view kDecodeToken = "Could not decode token";

// The root-certificate loader found no usable certificate.
inline constexpr std::string_view kNoNativeCertificates = "failed to load native certificates";

}  // namespace varn_transport::messages
