#pragma once
// An in-memory secret store for the token store's tests: entries by target,
// scripted failures for reads and writes, a call log, and an optional gate
// that holds calls until the test opens it (for time limits).
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "varn_credential/secret_store.hpp"

namespace varn_testing {

class FakeSecretStore final : public varn_credential::SecretStore {
public:
    using Failure = varn_credential::SecretStoreFailure;

    std::expected<std::vector<uint8_t>, Failure> read(std::string_view target) override;
    std::expected<void, Failure> write(std::string_view target, const std::vector<uint8_t>& secret) override;

    void set(std::string target, std::vector<uint8_t> secret);
    std::optional<std::vector<uint8_t>> get(const std::string& target) const;
    // Every later read (write) fails so, until cleared with nullopt.
    void fail_reads(std::optional<Failure> f);
    void fail_writes(std::optional<Failure> f);
    // While closed, calls wait (on their blocking thread) until opened.
    void close_gate();
    void open_gate();
    size_t reads() const;
    size_t writes() const;
    size_t waiting() const;

private:
    void pass_gate(std::unique_lock<std::mutex>& lock);
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, std::vector<uint8_t>, std::less<>> entries_;
    std::optional<Failure> read_failure_, write_failure_;
    bool gate_closed_ = false;
    size_t reads_ = 0, writes_ = 0, waiting_ = 0;
};

}  // namespace varn_testing
