#include "varn_credential/key_record.hpp"

#include "varn_base/log.hpp"
#include "varn_credential/log_target.hpp"

namespace varn_credential::token_store {

using varn_base::crypto::CryptoError;

std::expected<EncryptionKey, TokenStoreError> split_key_record(std::span<const uint8_t> record) {
    if (record.size() < 5) return std::unexpected(TokenStoreError::internal("Failed to decrypt user token"));
    uint32_t counter = uint32_t{record[0]} | (uint32_t{record[1]} << 8) | (uint32_t{record[2]} << 16) |
                       (uint32_t{record[3]} << 24);
    return EncryptionKey(std::vector<uint8_t>(record.begin() + 4, record.end()), counter);
}

std::vector<uint8_t> with_counter_prefix(std::span<const uint8_t> bytes, uint32_t counter) {
    std::vector<uint8_t> out;
    out.reserve(bytes.size() + 4);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(counter >> (8 * i)));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

std::array<uint8_t, 12> nonce_for_counter(uint32_t counter) {
    std::array<uint8_t, 12> n{};
    for (int i = 0; i < 4; ++i) n[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(counter >> (8 * (3 - i)));
    return n;
}

std::expected<std::vector<uint8_t>, TokenStoreError> generate_key() {
    std::array<uint8_t, 32> key{};
    if (auto r = varn_base::crypto::random_bytes(key); !r)
        return std::unexpected(TokenStoreError::from_foreign(r.error(), "Failed to generate encryption key"));
    varn_base::log::write(varn_base::log::kDebug, kTokenStoreTarget, "Generated new encryption key");
    auto record = with_counter_prefix(key, 1);
    varn_base::crypto::wipe(key);
    return record;
}

std::expected<varn_base::crypto::AesGcmKey, TokenStoreError> aead_key(std::span<const uint8_t> key) {
    auto k = varn_base::crypto::AesGcmKey::make(key);
    if (!k) {
        varn_base::log::write(varn_base::log::kWarn, kTokenStoreTarget, "Failed to create unbound key: {}",
                              k.error().to_string());
        return std::unexpected(TokenStoreError::from_foreign(k.error(), "Failed to create unbound key"));
    }
    return std::move(*k);
}

}  // namespace varn_credential::token_store
