#include "varn_transport/root_certs.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "varn_base/log.hpp"
#include "varn_storage/loader.hpp"
#include "varn_transport/messages.hpp"

namespace varn_transport::tls {
namespace {

constexpr std::string_view kTarget = "varn_transport::tls";
constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// True when `block` is one PEM certificate OpenSSL can read.
bool parses(std::string_view block) {
    BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    if (!bio) return false;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert) return false;
    X509_free(cert);
    return true;
}

struct Collector {
    RootCertificates out;
    std::set<std::string, std::less<>> seen;

    void add_text(std::string_view text, const std::filesystem::path& from) {
        size_t pos = 0;
        while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
            size_t end = text.find(kEnd, pos);
            if (end == std::string_view::npos) break;
            std::string_view block = text.substr(pos, end + kEnd.size() - pos);
            pos = end + kEnd.size();
            if (seen.contains(block)) continue;
            if (!parses(block)) {
                varn_base::log::write(varn_base::log::kDebug, kTarget, "skipping unreadable certificate in {}",
                                      from.string());
                continue;
            }
            seen.emplace(block);
            out.pem.append(block);
            out.pem.push_back('\n');
            ++out.count;
        }
    }

    void add_file(const std::filesystem::path& path) {
        auto bytes = varn_storage::defragment::read_whole_file(path);
        if (!bytes) {
            varn_base::log::write(varn_base::log::kDebug, kTarget, "could not read {}: {}", path.string(),
                                  bytes.error().to_string());
            return;
        }
        add_text(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), path);
    }

    void add_dir(const std::filesystem::path& dir) {
        std::error_code ec;
        std::vector<std::filesystem::path> files;
        for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code fec;
            if (it->is_regular_file(fec)) files.push_back(it->path());  // follows links, as c_rehash folders hold
        }
        if (ec) varn_base::log::write(varn_base::log::kDebug, kTarget, "could not list {}", dir.string());
        std::sort(files.begin(), files.end());
        for (const auto& f : files) add_file(f);
    }
};

std::optional<std::string> set_value(const varn_base::EnvLookup& env, const char* name) {
    auto v = env ? env(name) : std::nullopt;
    if (v && v->empty()) return std::nullopt;
    return v;
}

}  // namespace

std::expected<RootCertificates, TransportError> load_native_certificates(const varn_base::EnvLookup& env,
                                                                         const std::filesystem::path& system_bundle) {
    Collector c;
    if (auto file = set_value(env, "SSL_CERT_FILE")) {
        c.add_file(*file);
    } else if (auto dirs = set_value(env, "SSL_CERT_DIR")) {
        std::string_view rest = *dirs;
        while (!rest.empty()) {
            size_t colon = rest.find(':');
            std::string_view one = rest.substr(0, colon);
            if (!one.empty()) c.add_dir(std::filesystem::path(one));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    } else {
        c.add_file(system_bundle);
    }
    if (c.out.count == 0) return std::unexpected(TransportError::internal(messages::kNoNativeCertificates));
    return std::move(c.out);
}

}  // namespace varn_transport::tls
