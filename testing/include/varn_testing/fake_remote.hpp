#pragma once
// An in-process remote store for tests: fragments kept in a map, and a
// script of refusals (SlowDown, NotAuthorized, Disconnected, ...) that the
// next calls answer before the map is touched. Counts every call.
#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include "varn_error_set/error_set.hpp"
#include "varn_storage/session.hpp"

namespace varn_testing {

class FakeRemote : public varn_storage::session::RemoteStore {
public:
    enum class Refusal { SlowDown, NotAuthorized, Disconnected, NotFound };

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

    size_t puts() const { return puts_.load(); }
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

private:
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
        }
        return varn_storage::FragmentError::internal("unknown refusal");
    }

    mutable std::mutex mu_;
    std::deque<Refusal> script_;
    std::optional<Refusal> always_;
    std::map<std::array<uint8_t, 48>, varn_storage::FragmentData> fragments_;
    std::atomic<size_t> puts_{0}, gets_{0}, queries_{0};
};

}  // namespace varn_testing
