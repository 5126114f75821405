#pragma once
// An in-process remote store for tests: fragments kept in a map, and a
// script of refusals (SlowDown, NotAuthorized, Disconnected, ...) that the
// next calls answer before the map is touched. Counts every call. A stored
// copy can be corrupted; a verify with heal restores the good copy when
// healing is allowed.
#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include "varn_error_set/error_set.hpp"
#include "varn_storage/session.hpp"

namespace varn_testing {

class FakeRemote : public varn_storage::session::RemoteStore {
public:
    enum class Refusal { SlowDown, NotAuthorized, Disconnected, NotFound, NotConnected };

    // The next `times` calls of any operation answer `r`.
    void script(Refusal r, size_t times = 1) {
        std::lock_guard lk(mu_);
        for (size_t i = 0; i < times; ++i) script_.push_back(r);
    }
    // Every call answers `r` until cleared.
    void refuse_always(std::optional<Refusal> r) {
        std::lock_guard lk(mu_);
        always_ = r;
    }

    // Flips one byte of the stored payload of `a` (kept aside for a heal).
    // `times` heals later the copy is still corrupt after each heal but the
    // last (0: every heal restores it).
    void corrupt(const varn_base::Address& a, size_t stays_corrupt = 0) {
        std::lock_guard lk(mu_);
        auto it = fragments_.find(key(a));
        if (it == fragments_.end()) return;
        good_[key(a)] = it->second;
        it->second.payload = flipped(it->second.payload);
        stays_corrupt_ = stays_corrupt;
    }
    // Whether a verify with heal may repair a corrupted copy.
    void allow_heal(bool allow) {
        std::lock_guard lk(mu_);
        heal_allowed_ = allow;
    }
    // Puts the fragment under `a` without a call being counted.
    void insert(const varn_base::Address& a, varn_storage::FragmentData data) {
        std::lock_guard lk(mu_);
        fragments_[key(a)] = std::move(data);
    }

    size_t puts() const { return puts_.load(); }
    size_t streamed_gets() const { return streamed_gets_.load(); }
    size_t verifies() const { return verifies_.load(); }
    size_t resets() const { return resets_.load(); }
    size_t gets() const { return gets_.load(); }
    size_t queries() const { return queries_.load(); }
    size_t stored() const {
        std::lock_guard lk(mu_);
        return fragments_.size();
    }
    std::optional<varn_storage::FragmentData> find(const varn_base::Address& a) const {
        std::lock_guard lk(mu_);
        auto it = fragments_.find(key(a));
        if (it == fragments_.end()) return std::nullopt;
        return it->second;
    }

    varn_base::Task<std::expected<void, varn_storage::FragmentError>> put(varn_base::Address address,
                                                                          varn_storage::Fragment fragment,
                                                                          varn_base::Bytes payload) override {
        puts_.fetch_add(1);
        if (auto r = next_refusal()) co_return std::unexpected(refusal(*r));
        std::lock_guard lk(mu_);
        fragments_[key(address)] = varn_storage::FragmentData{fragment, std::move(payload)};
        co_return std::expected<void, varn_storage::FragmentError>{};
    }
    varn_base::Task<std::expected<std::optional<varn_storage::Fragment>, varn_storage::FragmentError>> query(
        varn_base::Address address) override {
        queries_.fetch_add(1);
        if (auto r = next_refusal()) co_return std::unexpected(refusal(*r));
        auto found = find(address);
        if (!found) co_return std::optional<varn_storage::Fragment>{};
        co_return std::optional<varn_storage::Fragment>{found->fragment};
    }
    varn_base::Task<std::expected<varn_storage::FragmentData, varn_storage::FragmentError>> get(
        varn_base::Address address) override {
        gets_.fetch_add(1);
        if (auto r = next_refusal()) co_return std::unexpected(refusal(*r));
        auto found = find(address);
        if (!found) co_return std::unexpected(varn_storage::FragmentError(varn_error_set::error(
            varn_error_set::kind::AddressNotFound{address})));
        co_return std::move(*found);
    }

    varn_base::Task<std::expected<varn_storage::FragmentData, varn_storage::FragmentError>> get_streamed(
        varn_base::Address address) override {
        streamed_gets_.fetch_add(1);
        co_return co_await get(address);
    }
    varn_base::Task<std::expected<bool, varn_storage::FragmentError>> verify(varn_base::Address address,
                                                                             bool heal) override {
        verifies_.fetch_add(1);
        std::lock_guard lk(mu_);
        auto good = good_.find(key(address));
        if (!heal || !heal_allowed_ || good == good_.end()) co_return false;
        if (stays_corrupt_ > 0) {
            --stays_corrupt_;  // reports a heal but keeps serving the bad copy
            co_return true;
        }
        fragments_[key(address)] = good->second;
        good_.erase(good);
        co_return true;
    }
    void reset_session() override { resets_.fetch_add(1); }

private:
    static varn_base::Bytes flipped(const varn_base::Bytes& b) {
        auto v = b.to_vector();
        if (!v.empty()) v[v.size() / 2] ^= 0x5A;
        return varn_base::Bytes::from_vector(std::move(v));
    }
    static std::array<uint8_t, 48> key(const varn_base::Address& a) { return a.to_bytes(); }
    std::optional<Refusal> next_refusal() {
        std::lock_guard lk(mu_);
        if (!script_.empty()) {
            auto r = script_.front();
            script_.pop_front();
            return r;
        }
        return always_;
    }
    static varn_storage::FragmentError refusal(Refusal r) {
        namespace kind = varn_error_set::kind;
        switch (r) {
            case Refusal::SlowDown: return varn_error_set::error(kind::SlowDown{});
            case Refusal::NotAuthorized: return varn_error_set::error(kind::NotAuthorized{});
            case Refusal::Disconnected: return varn_error_set::error(kind::Disconnected{});
            case Refusal::NotFound: return varn_error_set::error(kind::NotFound{});
            case Refusal::NotConnected: return varn_error_set::error(kind::NotConnected{"connection reset"});
        }
        return varn_storage::FragmentError::internal("unknown refusal");
    }

    mutable std::mutex mu_;
    std::deque<Refusal> script_;
    std::optional<Refusal> always_;
    std::map<std::array<uint8_t, 48>, varn_storage::FragmentData> fragments_;
    std::map<std::array<uint8_t, 48>, varn_storage::FragmentData> good_;
    bool heal_allowed_ = true;
    size_t stays_corrupt_ = 0;
    std::atomic<size_t> puts_{0}, gets_{0}, queries_{0}, streamed_gets_{0}, verifies_{0}, resets_{0};
};

}  // namespace varn_testing
