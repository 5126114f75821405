#include "varn_testing/fake_secret_store.hpp"

namespace varn_testing {

void FakeSecretStore::pass_gate(std::unique_lock<std::mutex>& lock) {
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !gate_closed_; });
    --waiting_;
}

std::expected<std::vector<uint8_t>, FakeSecretStore::Failure> FakeSecretStore::read(std::string_view target) {
    std::unique_lock lock(mu_);
    pass_gate(lock);
    ++reads_;
    if (read_failure_) return std::unexpected(*read_failure_);
    auto it = entries_.find(target);
    if (it == entries_.end()) return std::unexpected(Failure{Failure::Kind::NotFound, {}});
    return it->second;
}

std::expected<void, FakeSecretStore::Failure> FakeSecretStore::write(std::string_view target,
                                                                     const std::vector<uint8_t>& secret) {
    std::unique_lock lock(mu_);
    pass_gate(lock);
    ++writes_;
    if (write_failure_) return std::unexpected(*write_failure_);
    entries_[std::string(target)] = secret;
    return {};
}

void FakeSecretStore::set(std::string target, std::vector<uint8_t> secret) {
    std::lock_guard lock(mu_);
    entries_[std::move(target)] = std::move(secret);
}
std::optional<std::vector<uint8_t>> FakeSecretStore::get(const std::string& target) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(target);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}
void FakeSecretStore::fail_reads(std::optional<Failure> f) {
    std::lock_guard lock(mu_);
    read_failure_ = std::move(f);
}
void FakeSecretStore::fail_writes(std::optional<Failure> f) {
    std::lock_guard lock(mu_);
    write_failure_ = std::move(f);
}
void FakeSecretStore::close_gate() {
    std::lock_guard lock(mu_);
    gate_closed_ = true;
}
void FakeSecretStore::open_gate() {
    std::lock_guard lock(mu_);
    gate_closed_ = false;
    cv_.notify_all();
}
size_t FakeSecretStore::reads() const {
    std::lock_guard lock(mu_);
    return reads_;
}
size_t FakeSecretStore::writes() const {
    std::lock_guard lock(mu_);
    return writes_;
}
size_t FakeSecretStore::waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
}

}  // namespace varn_testing
