#pragma once
// One engine event: its kind and its payload record, boxed. The kind picks
// the payload type (`Varn<Tag>EventData`), so an event is two words wide
// whatever its payload, and no type lists all payloads at once.
#include <string_view>
#include <utility>

#include "varn/event_kind.hpp"
#include "varn/record_info.hpp"

namespace varn {

template <class T>
concept EventPayload = requires { T::kEventKind; };

class VarnEvent {
public:
    template <EventPayload T>
    VarnEvent(T data) : kind_(T::kEventKind), data_(new T(std::move(data))) {}  // NOLINT: implicit by design

    VarnEvent(const VarnEvent& o) : kind_(o.kind_), data_(o.data_ ? kind_info(o.kind_).clone(o.data_) : nullptr) {}
    VarnEvent(VarnEvent&& o) noexcept : kind_(o.kind_), data_(std::exchange(o.data_, nullptr)) {}
    VarnEvent& operator=(VarnEvent o) noexcept {
        std::swap(kind_, o.kind_);
        std::swap(data_, o.data_);
        return *this;
    }
    ~VarnEvent() {
        if (data_ != nullptr) kind_info(kind_).destroy(data_);
    }

    VarnEventKind kind() const noexcept { return kind_; }
    std::string_view tag() const noexcept { return kind_info(kind_).tag; }
    const RecordInfo& record() const noexcept { return *kind_info(kind_).record; }
    // The payload; null only in a moved-from event.
    const void* data() const noexcept { return data_; }

    template <EventPayload T>
    const T* get_if() const noexcept {
        return kind_ == T::kEventKind ? static_cast<const T*>(data_) : nullptr;
    }
    template <EventPayload T>
    T* get_if() noexcept {
        return kind_ == T::kEventKind ? static_cast<T*>(data_) : nullptr;
    }

    friend bool operator==(const VarnEvent& a, const VarnEvent& b) {
        if (a.kind_ != b.kind_) return false;
        if (a.data_ == nullptr || b.data_ == nullptr) return a.data_ == b.data_;
        return kind_info(a.kind_).equal(a.data_, b.data_);
    }

private:
    VarnEventKind kind_;
    void* data_;
};

}  // namespace varn
