#include "varn_error_set/error_set.hpp"

#include <fmt/format.h>

#include <iterator>

#include "varn_base/debug_fmt.hpp"

namespace varn_error_set {
namespace {

void write_kind_display(std::string& out, Kind kind, const Payload& payload) {
    const KindInfo& info = kind_info(kind);
    auto it = std::back_inserter(out);
    switch (info.shape) {
        case PayloadShape::None:
            out.append(info.template_text);
            return;
        case PayloadShape::Text:
            fmt::format_to(it, fmt::runtime(info.template_text), std::get<std::string>(payload));
            return;
        case PayloadShape::Hierarchy: {
            const auto& h = std::get<NodeHierarchy>(payload);
            // The node, the parent it has, then the parent it was reached under.
            fmt::format_to(it, fmt::runtime(info.template_text), h.node, h.actual_parent, h.expected_parent);
            return;
        }
        case PayloadShape::Address:
            fmt::format_to(it, fmt::runtime(info.template_text), std::get<varn_base::Address>(payload).to_text());
            return;
        case PayloadShape::Hash:
            fmt::format_to(it, fmt::runtime(info.template_text), std::get<varn_base::Hash>(payload).fmt_hex());
            return;
        case PayloadShape::Source: {
            const auto& src = std::get<SharedError>(payload);
            if (src) src->write_display(out);
            return;
        }
    }
}

void write_kind_debug(std::string& out, Kind kind, const Payload& payload) {
    const KindInfo& info = kind_info(kind);
    auto it = std::back_inserter(out);
    switch (info.shape) {
        case PayloadShape::None:
            out.append(info.name);
            return;
        case PayloadShape::Text:
            fmt::format_to(it, "{} {{ {}: ", info.name, info.field);
            varn_base::write_debug_str(out, std::get<std::string>(payload));
            out.append(std::string_view(" }"));
            return;
        case PayloadShape::Hierarchy: {
            const auto& h = std::get<NodeHierarchy>(payload);
            fmt::format_to(it, "{} {{ node: {}, expected_parent: {}, actual_parent: {} }}", info.name, h.node,
                           h.expected_parent, h.actual_parent);
            return;
        }
        case PayloadShape::Address:
            fmt::format_to(it, "{}({})", info.name, std::get<varn_base::Address>(payload).to_text());
            return;
        case PayloadShape::Hash:
            fmt::format_to(it, "{}({})", info.name, std::get<varn_base::Hash>(payload).fmt_hex());
            return;
        case PayloadShape::Source: {
            out.append(std::string_view("Internal { source: "));
            const auto& src = std::get<SharedError>(payload);
            if (src) src->write_debug(out);
            out.append(std::string_view(" }"));
            return;
        }
    }
}

}  // namespace

bool kind_of_type_id(TypeId id, Kind& out) noexcept {
    const char* p = static_cast<const char*>(id.key);
    const char* base = detail::kKindTags.data();
    if (p < base || p >= base + kKindCount) return false;
    out = static_cast<Kind>(p - base);
    return true;
}

void KindObject::write_display(std::string& out) const { write_kind_display(out, kind_, payload_); }
void KindObject::write_debug(std::string& out) const { write_kind_debug(out, kind_, payload_); }
const ErrorObject* KindObject::source() const noexcept {
    if (auto* s = std::get_if<SharedError>(&payload_)) return s->get();
    return nullptr;
}

const ErrorObject* ErrorValue::source_object() const noexcept {
    if (auto* s = std::get_if<SharedError>(&d_->payload)) return s->get();
    return nullptr;
}

void ErrorValue::write_display(std::string& out) const {
    if (d_->kind == Kind::Internal) {
        if (const std::string* ctx = d_->trace.newest_context()) {
            out.append(*ctx);
            out.append(std::string_view(": "));
        }
    }
    write_kind_display(out, d_->kind, d_->payload);
}

std::string ErrorValue::to_string() const {
    std::string b;
    write_display(b);
    return b;
}

void ErrorValue::write_debug(std::string& out) const {
    out.append(kind_name(d_->kind));
    out.append(std::string_view("(Traced { inner: "));
    write_kind_debug(out, d_->kind, d_->payload);
    out.append(std::string_view(", trace: "));
    d_->trace.write_debug(out);
    out.append(std::string_view(" })"));
}

std::string ErrorValue::debug_string() const {
    std::string b;
    write_debug(b);
    return b;
}

namespace detail {

std::string display_kind(Kind kind, const Payload& payload) {
    std::string out;
    write_kind_display(out, kind, payload);
    return out;
}

ErrorValue make_error(Kind kind, Payload&& payload, Location location) {
    auto d = std::make_unique<ErrorData>();
    d->kind = kind;
    d->payload = std::move(payload);
    d->trace.push(std::move(location));
    return ErrorValue(std::move(d));
}

ErrorValue make_internal_message(std::string_view message, Location site) {
    return make_error(Kind::Internal, Payload(SharedError(std::make_shared<const StringError>(std::string(message)))),
                      std::move(site));
}

ErrorValue make_internal_text(std::string&& text, Location site) {
    return make_error(Kind::Internal, Payload(SharedError(std::make_shared<const StringError>(std::move(text)))),
                      std::move(site));
}

ErrorValue make_internal_source(SharedError source, Location location) {
    return make_error(Kind::Internal, Payload(std::move(source)), std::move(location));
}

void move_into(ErrorValue& value, uint64_t mask, Location location) {
    auto& d = value.data();
    if (d->kind != Kind::Internal && (mask & kind_bit(d->kind)) == 0) {
        // The target has no such kind: the kind value becomes the source of
        // the target's Internal; the trace stays with the error.
        SharedError source = std::make_shared<const KindObject>(d->kind, std::move(d->payload));
        d->kind = Kind::Internal;
        d->payload = std::move(source);
    }
    d->trace.push(std::move(location));
}

TracedBoxed into_dyn(ErrorValue&& value) {
    auto d = std::move(value.data());
    return TracedBoxed{std::make_unique<KindObject>(d->kind, std::move(d->payload)), std::move(d->trace)};
}

bool from_dyn(TracedBoxed& erased, uint64_t mask, std::unique_ptr<ErrorData>& out) {
    if (!erased.box) return false;
    Kind k;
    if (!kind_of_type_id(erased.box->type_id(), k) || k == Kind::Internal || (mask & kind_bit(k)) == 0) return false;
    auto* obj = static_cast<KindObject*>(erased.box.get());
    out = std::make_unique<ErrorData>();
    out->kind = k;
    out->payload = std::move(obj->payload());
    out->trace = std::move(erased.trace);
    erased.box.reset();
    return true;
}

ErrorValue internal_from_boxed(TracedBoxed&& erased) {
    auto d = std::make_unique<ErrorData>();
    d->kind = Kind::Internal;
    d->trace = std::move(erased.trace);
    Kind k;
    if (erased.box && kind_of_type_id(erased.box->type_id(), k) && k == Kind::Internal) {
        // Never an Internal inside an Internal: take its source as it is.
        d->payload = std::move(std::get<SharedError>(static_cast<KindObject*>(erased.box.get())->payload()));
    } else {
        d->payload = SharedError(std::move(erased.box));
    }
    return ErrorValue(std::move(d));
}

}  // namespace detail
}  // namespace varn_error_set
