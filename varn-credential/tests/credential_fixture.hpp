#pragma once
// A token store over a fresh auth folder, an injected environment and a
// fake secret store, on a test runtime with a manual clock; log capture.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "varn_base/fs/replace_file.hpp"
#include "varn_base/log.hpp"
#include "varn_credential/token_store.hpp"
#include "varn_testing/fake_secret_store.hpp"
#include "varn_testing/fixtures.hpp"
#include "varn_testing/runtime.hpp"

namespace cred_test {

struct LogLine {
    uint32_t level;
    std::string target;
    std::string message;
};

inline std::mutex& log_mu() {
    static std::mutex mu;
    return mu;
}
inline std::vector<LogLine>& log_lines() {
    static std::vector<LogLine> lines;
    return lines;
}
inline void capture(uint32_t level, const char* t, size_t tl, const char* m, size_t ml) {
    std::lock_guard lock(log_mu());
    log_lines().push_back({level, std::string(t, tl), std::string(m, ml)});
}

class LogCapture {
public:
    LogCapture() {
        std::lock_guard lock(log_mu());
        log_lines().clear();
        varn_base::log::install(&capture, 1);
    }
    ~LogCapture() { varn_base::log::install(nullptr, 0); }
    std::vector<LogLine> lines() const {
        std::lock_guard lock(log_mu());
        return log_lines();
    }
    size_t count(std::string_view needle) const {
        size_t n = 0;
        for (const auto& l : lines()) n += l.message.find(needle) != std::string::npos;
        return n;
    }
    std::string all() const {
        std::string s;
        for (const auto& l : lines()) s += l.message + "\n";
        return s;
    }
};

inline std::vector<uint8_t> file_bytes(const std::filesystem::path& p) {
    auto r = varn_base::fs::read_file(p);
    return r ? *r : std::vector<uint8_t>{};
}
inline std::string file_text(const std::filesystem::path& p) {
    auto b = file_bytes(p);
    return {b.begin(), b.end()};
}
inline void write_bytes(const std::filesystem::path& p, const std::vector<uint8_t>& b) {
    ASSERT_TRUE(varn_base::fs::replace_file(p, b, 0600));
}
inline std::vector<uint8_t> record(uint32_t counter, uint8_t fill = 0x42, size_t key_len = 32) {
    std::vector<uint8_t> r;
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<uint8_t>(counter >> (8 * i)));
    r.resize(4 + key_len, fill);
    return r;
}
inline uint32_t counter_of(const std::vector<uint8_t>& r) {
    return uint32_t{r[0]} | (uint32_t{r[1]} << 8) | (uint32_t{r[2]} << 16) | (uint32_t{r[3]} << 24);
}
inline mode_t mode_of(const std::filesystem::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

using Env = std::map<std::string, std::string>;
inline Env fallback_env() { return Env{{"VARN_AUTH_STORE", "fallback"}}; }

struct StoreFixture {
    explicit StoreFixture(Env env = {}, bool secure = true) {
        folder = tmp.path() / "auth" / "nested";
        env.emplace("VARN_AUTH_PATH", folder.string());
        varn_credential::TokenStoreOptions o;
        o.env = varn_testing::env_of(std::move(env));
        o.default_folder = [user = user_folder()] { return std::optional(user); };
        if (secure) o.secure_store = fake;
        store = std::make_unique<varn_credential::TokenStore>(std::move(o));
    }
    // A second store on the same folder: another process's view.
    std::unique_ptr<varn_credential::TokenStore> peer(bool secure = false) const {
        varn_credential::TokenStoreOptions o;
        o.env = varn_testing::env_of({{"VARN_AUTH_PATH", folder.string()}, {"VARN_AUTH_STORE", "fallback"}});
        o.default_folder = [user = user_folder()] { return std::optional(user); };
        if (secure) o.secure_store = fake;
        return std::make_unique<varn_credential::TokenStore>(std::move(o));
    }
    template <class T>
    T run(varn_base::Task<T> t) {
        auto r = rt.run(std::move(t));
        EXPECT_TRUE(r.has_value());
        return std::move(*r);
    }
    std::filesystem::path key_file() const { return folder / "sec-varn_encryption_key"; }
    std::filesystem::path map_file() const { return folder / "tokens.toml"; }
    // The user's own folder (where VARN_AUTH_PATH is unset).
    std::filesystem::path user_folder() const { return tmp.path() / "user"; }

    varn_testing::TempDir tmp;
    std::filesystem::path folder;
    std::shared_ptr<varn_testing::FakeSecretStore> fake = std::make_shared<varn_testing::FakeSecretStore>();
    varn_testing::TestRuntime rt;
    std::unique_ptr<varn_credential::TokenStore> store;
};

}  // namespace cred_test
