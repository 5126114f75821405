#pragma once
// URLs as the WHATWG URL standard reads them, for absolute URLs: scheme,
// credentials, host (domain, IPv4, IPv6, opaque or empty), port, path, query
// and fragment, and their serialisation. Special schemes (http, https, ws,
// wss, ftp, file) get lower-cased, IDNA-mapped domain hosts, IPv4 hosts in
// any of the standard's number forms, dot-segment resolution and default
// ports dropped; other schemes keep their host as written (an opaque host).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace varn_base::url {

enum class HostKind : uint8_t { None, Empty, Domain, Opaque, Ipv4, Ipv6 };

struct ParseError {
    const char* what;
    std::string to_string() const { return what; }
};

struct Url {
    std::string scheme;  // lower case, without ":"
    std::string username;
    std::string password;
    HostKind host_kind = HostKind::None;
    std::string host;  // serialised: "[…]" for IPv6, dotted decimal for IPv4
    std::optional<uint16_t> port;  // none when absent or the scheme's default
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool special() const noexcept;
    // The host when it is a domain name (special scheme) or an opaque host
    // (other schemes); none for IP addresses and absent or empty hosts.
    std::optional<std::string_view> domain() const;
    std::optional<uint16_t> port_or_known_default() const;
    std::string serialize() const;
};

std::expected<Url, ParseError> parse(std::string_view input);

// The default port of a special scheme, if it has one.
std::optional<uint16_t> default_port(std::string_view scheme);

}  // namespace varn_base::url
