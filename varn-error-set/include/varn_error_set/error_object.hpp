#pragma once
// Type-erased errors: the dynamic error interface (Display, Debug, source and
// type identity), owned boxes and shared sources, and `StringError`.
#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

namespace varn_error_set {

// A process-unique, equality-comparable identity of a concrete error type.
struct TypeId {
    const void* key = nullptr;
    friend bool operator==(TypeId, TypeId) = default;
};

namespace detail {
template <class T>
inline constexpr char type_tag = 0;
}  // namespace detail

template <class T>
constexpr TypeId type_id_of() noexcept {
    return TypeId{&detail::type_tag<std::remove_cvref_t<T>>};
}

class ErrorObject {
public:
    virtual ~ErrorObject() = default;
    virtual void write_display(std::string& out) const = 0;
    virtual void write_debug(std::string& out) const = 0;
    // The error this one wraps, if any.
    virtual const ErrorObject* source() const noexcept { return nullptr; }
    // The identity of the concrete type inside.
    virtual TypeId type_id() const noexcept = 0;

    std::string display() const;
    std::string debug() const;
};

using BoxedError = std::unique_ptr<ErrorObject>;
// A shared, immutable error object (the source of an `Internal`).
using SharedError = std::shared_ptr<const ErrorObject>;

// An error that is nothing but a text.
class StringError final : public ErrorObject {
public:
    explicit StringError(std::string text) : text_(std::move(text)) {}
    const std::string& text() const noexcept { return text_; }
    void write_display(std::string& out) const override;
    void write_debug(std::string& out) const override;
    TypeId type_id() const noexcept override { return type_id_of<StringError>(); }

private:
    std::string text_;
};

// How a foreign error type is shown. A type provides `to_string()` (and
// optionally `debug_string()`), or a fmt formatter.
template <class E>
concept HasToString = requires(const E& e) {
    { e.to_string() } -> std::convertible_to<std::string>;
};
template <class E>
concept HasDebugString = requires(const E& e) {
    { e.debug_string() } -> std::convertible_to<std::string>;
};
template <class E>
concept Displayable = HasToString<E> || fmt::is_formattable<E>::value;

namespace detail {
void append_text(std::string& out, std::string_view text);
}  // namespace detail

// A boxed foreign error (an I/O error, a library's parse error, a whole
// error set wrapped as the source of an `Internal`).
template <class E>
class ForeignError final : public ErrorObject {
public:
    explicit ForeignError(E value) : value_(std::move(value)) {}
    const E& value() const noexcept { return value_; }
    E& value() noexcept { return value_; }

    void write_display(std::string& out) const override {
        if constexpr (requires(const E& e, std::string& o) { e.write_display(o); })
            value_.write_display(out);
        else if constexpr (HasToString<E>)
            detail::append_text(out, value_.to_string());
        else
            detail::append_text(out, fmt::format("{}", value_));
    }
    void write_debug(std::string& out) const override {
        if constexpr (requires(const E& e, std::string& o) { e.write_debug(o); })
            value_.write_debug(out);
        else if constexpr (HasDebugString<E>)
            detail::append_text(out, value_.debug_string());
        else
            write_display(out);
    }
    const ErrorObject* source() const noexcept override {
        if constexpr (requires(const E& e) { { e.source_object() } -> std::convertible_to<const ErrorObject*>; })
            return value_.source_object();
        else
            return nullptr;
    }
    TypeId type_id() const noexcept override { return type_id_of<E>(); }

private:
    E value_;
};

template <class E>
BoxedError box_error(E value) {
    if constexpr (std::is_base_of_v<ErrorObject, E>)
        return std::make_unique<E>(std::move(value));
    else
        return std::make_unique<ForeignError<E>>(std::move(value));
}

template <class E>
SharedError share_error(E value) {
    if constexpr (std::is_base_of_v<ErrorObject, E>)
        return std::make_shared<const E>(std::move(value));
    else
        return std::make_shared<const ForeignError<E>>(std::move(value));
}

}  // namespace varn_error_set
