#include "varn_revision/interface.hpp"

#include <cstring>

namespace varn_revision {

VarnText::VarnText(std::string_view text) {
    ptr_ = static_cast<char*>(::operator new(text.size() + 1));
    if (!text.empty()) std::memcpy(ptr_, text.data(), text.size());
    ptr_[text.size()] = '\0';
    len_ = text.size();
}

void VarnText::release() noexcept {
    if (ptr_ != nullptr) {
        ::operator delete(ptr_);
        ptr_ = nullptr;
    }
    len_ = 0;
}

namespace detail {
void varn_array_layout_overflow() { varn_base::fatal("layout overflow in VarnArray<T>::drop"); }
}  // namespace detail

VarnErrorDetail VarnErrorDetail::from_error(const varn_error_set::ErrorValue& error) {
    VarnErrorDetail d;
    d.errorCode = error.interface_code();
    d.message = VarnText(error.to_string());
    const auto& locations = error.trace().locations();
    d.traceLocations = VarnArray<VarnTraceLocation>(locations.size());
    for (size_t i = 0; i < locations.size(); ++i) {
        auto& out = d.traceLocations[i];
        out.file = VarnText(locations[i].file);
        out.line = locations[i].line;
        out.column = locations[i].column;
        if (locations[i].has_context()) out.context = VarnText(locations[i].context_text());
    }
    return d;
}

}  // namespace varn_revision
