#include "varn_base/crypto.hpp"

#include <algorithm>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace varn_base::crypto {
namespace {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

constexpr CryptoError kCipherFailure{"aead::Error"};

int len_of(size_t n) { return static_cast<int>(n); }

}  // namespace

Sha256Digest sha256(std::span<const uint8_t> data) {
    Sha256Digest out{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

void wipe(std::span<uint8_t> bytes) noexcept {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

std::expected<AesGcmKey, CryptoError> AesGcmKey::make(std::span<const uint8_t> key) {
    if (key.size() != kAesGcmKeyLen) return std::unexpected(CryptoError{"invalid key length"});
    AesGcmKey k;
    std::copy(key.begin(), key.end(), k.key_.begin());
    return k;
}

void AesGcmKey::wipe() noexcept { crypto::wipe(key_); }

std::expected<std::vector<uint8_t>, CryptoError> AesGcmKey::seal(std::span<const uint8_t, kAesGcmNonceLen> nonce,
                                                                 std::span<const uint8_t> aad,
                                                                 std::span<const uint8_t> plaintext) const {
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::unexpected(kCipherFailure);
    std::vector<uint8_t> out(plaintext.size() + kAesGcmTagLen);
    int n = 0;
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce.data()) != 1)
        return std::unexpected(kCipherFailure);
    if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), len_of(aad.size())) != 1)
        return std::unexpected(kCipherFailure);
    int written = 0;
    if (!plaintext.empty()) {
        if (EVP_EncryptUpdate(ctx.get(), out.data(), &n, plaintext.data(), len_of(plaintext.size())) != 1)
            return std::unexpected(kCipherFailure);
        written = n;
    }
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &n) != 1) return std::unexpected(kCipherFailure);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAesGcmTagLen, out.data() + plaintext.size()) != 1)
        return std::unexpected(kCipherFailure);
    return out;
}

std::expected<std::vector<uint8_t>, CryptoError> AesGcmKey::open(std::span<const uint8_t, kAesGcmNonceLen> nonce,
                                                                 std::span<const uint8_t> aad,
                                                                 std::span<const uint8_t> sealed) const {
    if (sealed.size() < kAesGcmTagLen) return std::unexpected(kCipherFailure);
    size_t ct_len = sealed.size() - kAesGcmTagLen;
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::unexpected(kCipherFailure);
    std::vector<uint8_t> out(ct_len);
    int n = 0;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce.data()) != 1)
        return std::unexpected(kCipherFailure);
    if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), len_of(aad.size())) != 1)
        return std::unexpected(kCipherFailure);
    int written = 0;
    if (ct_len > 0) {
        if (EVP_DecryptUpdate(ctx.get(), out.data(), &n, sealed.data(), len_of(ct_len)) != 1)
            return std::unexpected(kCipherFailure);
        written = n;
    }
    std::array<uint8_t, kAesGcmTagLen> tag{};
    std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(ct_len), sealed.end(), tag.begin());
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAesGcmTagLen, tag.data()) != 1)
        return std::unexpected(kCipherFailure);
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &n) != 1) {
        crypto::wipe(out);
        return std::unexpected(kCipherFailure);
    }
    return out;
}

std::expected<void, CryptoError> random_bytes(std::span<uint8_t> out) {
    if (out.empty()) return {};
    if (RAND_bytes(out.data(), len_of(out.size())) != 1) {
        crypto::wipe(out);
        return std::unexpected(CryptoError{"the system random source failed"});
    }
    return {};
}

}  // namespace varn_base::crypto
