#pragma once
// The token key and its nonce counter, as one stored record: the counter
// (unsigned 32-bit, little-endian, the next counter to use) followed by the
// AES-256-GCM key. A generated record is 36 bytes starting 01 00 00 00.
// Key bytes never reach a log line, an error text or a debug form.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "varn_base/crypto.hpp"
#include "varn_credential/error.hpp"

namespace varn_credential {

inline constexpr std::string_view kSecretName = "varn_encryption_key";

// A key and the counter stored beside it. The key bytes are wiped when the
// value goes; copies are explicit.
struct EncryptionKey {
    std::vector<uint8_t> key;
    uint32_t nonce_counter = 0;

    EncryptionKey() = default;
    EncryptionKey(std::vector<uint8_t> k, uint32_t c) : key(std::move(k)), nonce_counter(c) {}
    EncryptionKey(EncryptionKey&&) noexcept = default;
    EncryptionKey& operator=(EncryptionKey&& o) noexcept {
        if (this != &o) {
            varn_base::crypto::wipe(key);
            key = std::move(o.key);
            nonce_counter = o.nonce_counter;
        }
        return *this;
    }
    EncryptionKey(const EncryptionKey&) = delete;
    EncryptionKey& operator=(const EncryptionKey&) = delete;
    ~EncryptionKey() { varn_base::crypto::wipe(key); }

    EncryptionKey copy() const { return EncryptionKey(key, nonce_counter); }
};

namespace token_store {

// Bytes 0-3 the counter, the rest (one byte or more) the key; fewer than 5
// bytes fail with "Failed to decrypt user token".
std::expected<EncryptionKey, TokenStoreError> split_key_record(std::span<const uint8_t> record);
// The four little-endian bytes of `counter`, then `bytes`.
std::vector<uint8_t> with_counter_prefix(std::span<const uint8_t> bytes, uint32_t counter);
// Eight zero bytes, then the counter big-endian.
std::array<uint8_t, 12> nonce_for_counter(uint32_t counter);
// 32 fresh random key bytes behind counter 1.
std::expected<std::vector<uint8_t>, TokenStoreError> generate_key();
// The cipher key; other than 32 bytes: warn "Failed to create unbound key: {}"
// and the error "Failed to create unbound key".
std::expected<varn_base::crypto::AesGcmKey, TokenStoreError> aead_key(std::span<const uint8_t> key);

}  // namespace token_store
}  // namespace varn_credential
