#pragma once
// Cryptographic primitives over OpenSSL's libcrypto: SHA-256, AES-256-GCM and
// the system's secure random source. Key bytes pass through these calls only;
// no error text here ever carries key, nonce or plaintext bytes.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace varn_base::crypto {

using Sha256Digest = std::array<uint8_t, 32>;
Sha256Digest sha256(std::span<const uint8_t> data);

// One failure of the cipher or the random source, with a fixed description.
struct CryptoError {
    const char* what = "crypto failure";
    std::string to_string() const { return what; }
};

inline constexpr size_t kAesGcmKeyLen = 32;
inline constexpr size_t kAesGcmNonceLen = 12;
inline constexpr size_t kAesGcmTagLen = 16;

// A checked AES-256-GCM key: exactly 32 bytes, wiped when dropped.
class AesGcmKey {
public:
    // Fails with "invalid key length" unless `key` holds 32 bytes.
    static std::expected<AesGcmKey, CryptoError> make(std::span<const uint8_t> key);
    AesGcmKey(const AesGcmKey&) = delete;
    AesGcmKey& operator=(const AesGcmKey&) = delete;
    AesGcmKey(AesGcmKey&& o) noexcept : key_(o.key_) { o.wipe(); }
    AesGcmKey& operator=(AesGcmKey&&) = delete;
    ~AesGcmKey() { wipe(); }

    // The ciphertext of `plaintext` followed by the 16-byte tag.
    std::expected<std::vector<uint8_t>, CryptoError> seal(std::span<const uint8_t, kAesGcmNonceLen> nonce,
                                                          std::span<const uint8_t> aad,
                                                          std::span<const uint8_t> plaintext) const;
    // Opens ciphertext-and-tag; fails when the tag does not verify or fewer
    // than 16 bytes are given.
    std::expected<std::vector<uint8_t>, CryptoError> open(std::span<const uint8_t, kAesGcmNonceLen> nonce,
                                                          std::span<const uint8_t> aad,
                                                          std::span<const uint8_t> sealed) const;

private:
    AesGcmKey() = default;
    void wipe() noexcept;
    std::array<uint8_t, kAesGcmKeyLen> key_{};
};

// Fills `out` from the operating system's secure random source; on failure
// nothing of `out` may be used.
std::expected<void, CryptoError> random_bytes(std::span<uint8_t> out);

// Overwrites memory in a way the compiler keeps.
void wipe(std::span<uint8_t> bytes) noexcept;

}  // namespace varn_base::crypto
