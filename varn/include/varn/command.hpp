#pragma once
// One engine call: the member of the call set and its argument record,
// boxed (`Varn<Member>Args`).
#include <string_view>
#include <utility>

#include "varn/call_kind.hpp"
#include "varn/record_info.hpp"

namespace varn {

template <class T>
concept CommandArgs = requires { T::kCommandKind; };

class VarnCommand {
public:
    template <CommandArgs T>
    VarnCommand(T args) : kind_(T::kCommandKind), data_(new T(std::move(args))) {}  // NOLINT: implicit by design

    VarnCommand(const VarnCommand& o) : kind_(o.kind_), data_(o.data_ ? kind_info(o.kind_).clone(o.data_) : nullptr) {}
    VarnCommand(VarnCommand&& o) noexcept : kind_(o.kind_), data_(std::exchange(o.data_, nullptr)) {}
    VarnCommand& operator=(VarnCommand o) noexcept {
        std::swap(kind_, o.kind_);
        std::swap(data_, o.data_);
        return *this;
    }
    ~VarnCommand() {
        if (data_ != nullptr) kind_info(kind_).destroy(data_);
    }

    VarnCommandKind kind() const noexcept { return kind_; }
    // The member's name, PascalCase ("BranchPush").
    std::string_view name() const noexcept { return kind_info(kind_).name; }
    // "branch::push"; empty for the members without an engine entry.
    std::string_view call_name() const noexcept { return kind_info(kind_).call_name; }
    const RecordInfo& record() const noexcept { return *kind_info(kind_).record; }
    const void* data() const noexcept { return data_; }

    template <CommandArgs T>
    const T* get_if() const noexcept {
        return kind_ == T::kCommandKind ? static_cast<const T*>(data_) : nullptr;
    }
    template <CommandArgs T>
    T* get_if() noexcept {
        return kind_ == T::kCommandKind ? static_cast<T*>(data_) : nullptr;
    }

    friend bool operator==(const VarnCommand& a, const VarnCommand& b) {
        if (a.kind_ != b.kind_) return false;
        if (a.data_ == nullptr || b.data_ == nullptr) return a.data_ == b.data_;
        return kind_info(a.kind_).equal(a.data_, b.data_);
    }

private:
    VarnCommandKind kind_;
    void* data_;
};

}  // namespace varn
