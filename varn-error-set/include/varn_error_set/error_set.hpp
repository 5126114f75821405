#pragma once
// Error sets: each engine module returns failures in an enumeration of its
// own whose every kind is a shared member type (kinds.hpp) with a trace.
//
//  - Creating a failure records the caller's location:
//        return fail(kind::Conflict{path});             // std::expected<T, AnySetListingConflict>
//        CommitError e = error(kind::NothingStaged{});
//  - Moving a failure into the caller's set records the call site and a
//    message; a kind the target lists is kept, any other becomes the target's
//    `Internal` with the moved error as its source (never an Internal inside
//    an Internal):
//        return forward(callee(), "storing staged anchor");
//        VARN_TRY(state, load_state(addr), fmt_msg("loading state {}", addr));
//  - A foreign error (I/O error, a library's parse error, a whole set value)
//    becomes an `Internal` with it as the source:
//        return context_foreign(read(path), fmt_msg("Failed to clone file {}", path));
//
// Nothing is formatted or allocated on the success path.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/core.h>

#include "varn_base/hash.hpp"
#include "varn_error_set/error_object.hpp"
#include "varn_error_set/kinds.hpp"
#include "varn_error_set/location.hpp"

namespace varn_error_set {

using Payload = std::variant<std::monostate, std::string, NodeHierarchy, varn_base::Address, varn_base::Hash, SharedError>;

struct ErrorData {
    Kind kind = Kind::Internal;
    Payload payload;
    Trace trace;
};

constexpr uint64_t kind_bit(Kind k) noexcept { return uint64_t{1} << static_cast<unsigned>(k); }

// A kind value boxed as an error object of its member type.
class KindObject final : public ErrorObject {
public:
    KindObject(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
    Kind kind() const noexcept { return kind_; }
    Payload& payload() noexcept { return payload_; }
    const Payload& payload() const noexcept { return payload_; }
    void write_display(std::string& out) const override;
    void write_debug(std::string& out) const override;
    const ErrorObject* source() const noexcept override;
    TypeId type_id() const noexcept override { return kind_type_id(kind_); }

private:
    Kind kind_;
    Payload payload_;
};

// The type-erased form of a set value: a boxed member value beside its trace.
struct TracedBoxed {
    BoxedError box;
    Trace trace;
};

// The part shared by every set: one heap record holding kind, payload and
// trace, so a set value is one pointer wide and a move between sets that
// keeps the kind is a re-tag.
class ErrorValue {
public:
    ErrorValue(ErrorValue&&) noexcept = default;
    ErrorValue& operator=(ErrorValue&&) noexcept = default;
    ErrorValue(const ErrorValue&) = delete;
    ErrorValue& operator=(const ErrorValue&) = delete;

    Kind kind() const noexcept { return d_->kind; }
    int32_t interface_code() const noexcept { return varn_error_set::interface_code(d_->kind); }
    template <MemberType K>
    bool is() const noexcept { return d_->kind == K::kind; }

    const Trace& trace() const noexcept { return d_->trace; }
    void push_location(Location location) { d_->trace.push(std::move(location)); }

    // Payload access; null when the kind has no payload of that shape.
    const std::string* text() const noexcept { return std::get_if<std::string>(&d_->payload); }
    const NodeHierarchy* hierarchy() const noexcept { return std::get_if<NodeHierarchy>(&d_->payload); }
    const varn_base::Address* address() const noexcept { return std::get_if<varn_base::Address>(&d_->payload); }
    const varn_base::Hash* hash() const noexcept { return std::get_if<varn_base::Hash>(&d_->payload); }
    // The source of an `Internal`; null for every other kind.
    const ErrorObject* source_object() const noexcept;
    const SharedError* internal_source() const noexcept { return std::get_if<SharedError>(&d_->payload); }

    // Display: the kind's text, or for `Internal` the newest context, ": ",
    // and the source's text.
    void write_display(std::string& out) const;
    std::string to_string() const;
    // Debug: "<Kind>(Traced { inner: <kind debug>, trace: Trace { ... } })".
    void write_debug(std::string& out) const;
    std::string debug_string() const;

    // For the core operations only.
    explicit ErrorValue(std::unique_ptr<ErrorData> d) noexcept : d_(std::move(d)) {}
    // A copy of the record: the trace's locations and the payload are copied,
    // context messages and an `Internal` source are shared.
    std::unique_ptr<ErrorData> copy_data() const { return std::make_unique<ErrorData>(*d_); }
    std::unique_ptr<ErrorData>& data() noexcept { return d_; }

protected:
    std::unique_ptr<ErrorData> d_;
};

namespace detail {
ErrorValue make_error(Kind kind, Payload&& payload, Location location);
// An `Internal` whose source is a `StringError` of the message, located at `site`.
ErrorValue make_internal_message(std::string_view message, Location site);
ErrorValue make_internal_text(std::string&& text, Location site);
ErrorValue make_internal_source(SharedError source, Location location);
// Moves `value` into a set listing the kinds of `mask`, recording `location`.
void move_into(ErrorValue& value, uint64_t mask, Location location);
TracedBoxed into_dyn(ErrorValue&& value);
// Succeeds when the box holds a member type listed in `mask` (never `Internal`).
bool from_dyn(TracedBoxed& erased, uint64_t mask, std::unique_ptr<ErrorData>& out);
ErrorValue internal_from_boxed(TracedBoxed&& erased);

// The Display text of a kind value on its payload.
std::string display_kind(Kind kind, const Payload& payload);

template <MemberType K>
Payload to_payload(K&& k) {
    if constexpr (requires { k.source; })
        return Payload(std::move(k.source));
    else if constexpr (requires { k.address; })
        return Payload(k.address);
    else if constexpr (requires { k.hash; })
        return Payload(k.hash);
    else if constexpr (requires { k.node; })
        return Payload(NodeHierarchy{k.node, k.expected_parent, k.actual_parent});
    else if constexpr (std::is_empty_v<K>)
        return Payload();
    else
        return Payload(std::move(k).take_text());
}

template <size_t N>
consteval uint64_t mask_of(const std::array<Kind, N>& members) {
    uint64_t m = 0;
    for (Kind k : members) m |= kind_bit(k);
    return m;
}
template <size_t N>
consteval bool all_distinct(const std::array<Kind, N>& members) {
    for (size_t i = 0; i < N; ++i)
        for (size_t j = i + 1; j < N; ++j)
            if (members[i] == members[j]) return false;
    return true;
}

// Context messages: a text, or a callable producing one (formatted only when
// a failure needs it).
template <class M>
SharedText make_context(M&& message) {
    if constexpr (std::is_invocable_v<M&>)
        return make_shared_text(std::string(message()));
    else
        return make_shared_text(std::string_view(message));
}
}  // namespace detail

template <class M>
concept ContextMessage = std::is_convertible_v<M, std::string_view> || std::is_invocable_r_v<std::string, M&>;

// A message formatted only on failure. The arguments are referenced, so use
// it within the call it is passed to.
template <class... Args>
auto fmt_msg(fmt::format_string<Args...> format, Args&&... args) {
    return [format, &args...]() -> std::string { return fmt::format(format, std::forward<Args>(args)...); };
}

// A newly created failure of kind K with the caller's location; converts into
// any set that lists K.
template <MemberType K>
struct Raised {
    K value;
    Location location;
};

// The Display text of a raised (not yet moved into a set) failure.
template <MemberType K>
std::string display_of(const Raised<K>& raised) {
    K copy = raised.value;
    return detail::display_kind(K::kind, detail::to_payload(std::move(copy)));
}

template <MemberType K>
Raised<std::remove_cvref_t<K>> error(K&& value, std::source_location where = std::source_location::current()) {
    return {std::forward<K>(value), Location::from(where)};
}
template <MemberType K>
std::unexpected<Raised<std::remove_cvref_t<K>>> fail(K&& value,
                                                     std::source_location where = std::source_location::current()) {
    return std::unexpected(Raised<std::remove_cvref_t<K>>{std::forward<K>(value), Location::from(where)});
}

// A failure on its way into the caller's set: the moved value and the
// location (with message) of the call site. Converts into any set.
struct Pending {
    ErrorValue value;
    Location location;
};

// A `Traced<Internal>` standing alone, outside any set: what operations that
// can only fail internally return. Converts into any set's `Internal`
// unchanged; as a forward target every failure becomes `Internal`.
class TracedInternal : public ErrorValue {
public:
    explicit TracedInternal(ErrorValue&& v) noexcept : ErrorValue(std::move(v)) {}
    TracedInternal(Pending&& pending)  // NOLINT: implicit by design
        : ErrorValue(std::move(pending.value)) {
        detail::move_into(*this, 0, std::move(pending.location));
    }

    // A fixed message at a given site (no context).
    static TracedInternal internal(std::string_view message, Location site) {
        return TracedInternal(detail::make_internal_message(message, std::move(site)));
    }
    // An owned text taken over as the source's text, at a given site.
    static TracedInternal from_error(std::string text, Location site) {
        return TracedInternal(detail::make_internal_text(std::move(text), std::move(site)));
    }
    // A foreign error with a message at a given site.
    template <class F>
    static TracedInternal from_foreign(F foreign, std::string_view message, Location site) {
        site.context = make_shared_text(message);
        return TracedInternal(detail::make_internal_source(share_error(std::move(foreign)), std::move(site)));
    }
};

template <class Tag>
class ErrorSet : public ErrorValue {
public:
    static constexpr auto members = Tag::members;
    static constexpr uint64_t mask = detail::mask_of(Tag::members);
    static constexpr std::string_view name = Tag::name;
    static_assert(detail::all_distinct(Tag::members), "an error set lists each kind once");
    static_assert(Tag::members.back() == Kind::Internal, "Internal is the last kind of a set");

    template <MemberType K>
    static constexpr bool lists = (mask & kind_bit(K::kind)) != 0;

    // Where the set is declared (its line, column 1): the location of every
    // `Internal` the set makes from a message.
    static constexpr Site declaration_site() { return Site{Tag::file, Tag::line, 1}; }

    ErrorSet(ErrorSet&&) noexcept = default;
    ErrorSet& operator=(ErrorSet&&) noexcept = default;

    template <MemberType K>
        requires lists<K>
    ErrorSet(Raised<K>&& raised)  // NOLINT: implicit by design
        : ErrorValue(detail::make_error(K::kind, detail::to_payload(std::move(raised.value)),
                                        std::move(raised.location))) {}

    ErrorSet(Pending&& pending)  // NOLINT
        : ErrorValue(std::move(pending.value)) {
        detail::move_into(*this, mask, std::move(pending.location));
    }

    ErrorSet(TracedInternal&& internal) noexcept : ErrorValue(std::move(internal)) {}  // NOLINT

    // `Internal` from a fixed message (`Traced::internal`): the message is the
    // source's text; one location, the set's declaration site, no context.
    static ErrorSet internal(std::string_view message) {
        return ErrorSet(detail::make_internal_message(message, declaration_site()));
    }
    // `Internal` from an owned, already formatted text, taken over as is.
    static ErrorSet from_error(std::string text) {
        return ErrorSet(detail::make_internal_text(std::move(text), declaration_site()));
    }
    // `Internal` from a foreign error with a message: the foreign error is the
    // source, the declaration site carries the message.
    template <class F>
    static ErrorSet from_foreign(F foreign, std::string_view message) {
        Location site = declaration_site();
        site.context = make_shared_text(message);
        return ErrorSet(detail::make_internal_source(share_error(std::move(foreign)), std::move(site)));
    }

    // An independent copy: same kind, payload and trace (context messages and
    // an `Internal` source shared by reference count).
    ErrorSet clone() const { return ErrorSet(ErrorValue(copy_data())); }

    // The kind's position in the set's declaration order.
    size_t index() const noexcept {
        for (size_t i = 0; i < members.size(); ++i)
            if (members[i] == kind()) return i;
        return members.size() - 1;
    }

    TracedBoxed into_dyn() && { return detail::into_dyn(std::move(*this)); }
    // The set value when the box holds one of its member types; otherwise the
    // erased form handed back unchanged.
    static std::expected<ErrorSet, TracedBoxed> from_dyn(TracedBoxed&& erased) {
        // A whole value of this very set (boxed as a foreign error) comes
        // back as itself, carrying the given trace.
        if (erased.box && erased.box->type_id() == type_id_of<ErrorSet>()) {
            auto& boxed = static_cast<ForeignError<ErrorSet>&>(*erased.box);
            ErrorSet value = std::move(boxed.value());
            value.d_->trace = std::move(erased.trace);
            return value;
        }
        std::unique_ptr<ErrorData> out;
        if (detail::from_dyn(erased, mask, out)) return ErrorSet(ErrorValue(std::move(out)));
        return std::unexpected(std::move(erased));
    }

    // Adds the caller's location with a message; the kind stays.
    template <ContextMessage M>
    ErrorSet&& context(M&& message, std::source_location where = std::source_location::current()) && {
        push_location(Location::from(where, detail::make_context(std::forward<M>(message))));
        return std::move(*this);
    }

private:
    explicit ErrorSet(ErrorValue&& v) noexcept : ErrorValue(std::move(v)) {}
};

template <class S>
concept ErrorSetValue = std::is_base_of_v<ErrorValue, std::remove_cvref_t<S>>;

namespace detail {
// The success value of `result`, as a result with another error type.
template <class E, class T, class S>
std::expected<T, E> pass_success(std::expected<T, S>& result) {
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}
}  // namespace detail

// Moves a failure into the caller's set with a message. The caller's set is
// chosen where the result is converted (returned or assigned).
template <class T, ErrorSetValue S, ContextMessage M>
std::expected<T, Pending> forward(std::expected<T, S>&& result, M&& message,
                                  std::source_location where = std::source_location::current()) {
    if (result.has_value()) [[likely]]
        return detail::pass_success<Pending>(result);
    return std::unexpected(Pending{ErrorValue(std::move(result.error())),
                                   Location::from(where, detail::make_context(std::forward<M>(message)))});
}

// The same, naming the target set.
template <class Target, class T, ErrorSetValue S, ContextMessage M>
std::expected<T, Target> forward_into(std::expected<T, S>&& result, M&& message,
                                      std::source_location where = std::source_location::current()) {
    return std::expected<T, Target>(forward(std::move(result), std::forward<M>(message), where));
}

// Moves one error value (not a result) into the target set.
template <class Target, ErrorSetValue S, ContextMessage M>
Target forward_error(S&& error, M&& message, std::source_location where = std::source_location::current()) {
    return Target(Pending{ErrorValue(std::move(error)), Location::from(where, detail::make_context(std::forward<M>(message)))});
}

// Wraps an error without a trace (OS error, task join error, a library's
// parse error, or a whole set value kept unchanged) as the source of a new
// `Internal` located at the caller with the message as context.
template <class F, ContextMessage M>
TracedInternal foreign_error(F&& foreign, M&& message, std::source_location where = std::source_location::current()) {
    return TracedInternal(detail::make_internal_source(
        share_error(std::forward<F>(foreign)), Location::from(where, detail::make_context(std::forward<M>(message)))));
}

template <class T, class F, ContextMessage M>
std::expected<T, TracedInternal> context_foreign(std::expected<T, F>&& result, M&& message,
                                                 std::source_location where = std::source_location::current()) {
    if (result.has_value()) [[likely]]
        return detail::pass_success<TracedInternal>(result);
    return std::unexpected(foreign_error(std::move(result.error()), std::forward<M>(message), where));
}

// `Internal` made from a shared source the caller already holds, at the caller.
inline TracedInternal internal_from_source(SharedError source,
                                           std::source_location where = std::source_location::current()) {
    return TracedInternal(detail::make_internal_source(std::move(source), Location::from(where)));
}

// Takes an unmatched erased error into an `Internal`: a boxed `Internal` is
// unwrapped (same source), anything else becomes the source.
inline TracedInternal internal_from_boxed(TracedBoxed&& erased) {
    return TracedInternal(detail::internal_from_boxed(std::move(erased)));
}

}  // namespace varn_error_set

// Declares an error set: its name, then its kinds in declaration order,
// `Internal` last.
#define VARN_ERROR_SET(Name, ...) VARN_ERROR_SET_AT(Name, __FILE__, __LINE__, __VA_ARGS__)

// Declares an error set whose internal errors are located at a fixed site
// (a file and line that users see in traces), not where the macro stands.
#define VARN_ERROR_SET_AT(Name, File, Line, ...)                                           \
    struct Name##Tag {                                                                     \
        static constexpr std::string_view name = #Name;                                    \
        static constexpr const char* file = File;                                          \
        static constexpr uint32_t line = Line;                                             \
        static constexpr auto members = [] {                                               \
            using enum ::varn_error_set::Kind;                                             \
            return std::to_array<::varn_error_set::Kind>({__VA_ARGS__});                   \
        }();                                                                               \
    };                                                                                     \
    using Name = ::varn_error_set::ErrorSet<Name##Tag>

#define VARN_FULL_ERROR_SET_AT(Name, File, Line, ...)      \
    VARN_ERROR_SET_AT(Name, File, Line, __VA_ARGS__);      \
    static_assert(Name::members.size() == ::varn_error_set::kKindCount, #Name " lists every kind")

// A set listing all 45 kinds.
#define VARN_FULL_ERROR_SET(Name, ...) VARN_FULL_ERROR_SET_AT(Name, __FILE__, __LINE__, __VA_ARGS__)

// Tries an operation; on failure returns its error moved into the enclosing
// function's set with the message, else binds the value to `var`.
#define VARN_TRY(var, expr, message)                                                       \
    auto var##_try_result_ = ::varn_error_set::forward((expr), message);                   \
    if (!var##_try_result_.has_value()) [[unlikely]]                                       \
        return std::unexpected(std::move(var##_try_result_).error());                      \
    auto var = std::move(*var##_try_result_)

// The same for operations without a value.
#define VARN_TRY_VOID(expr, message)                                                       \
    do {                                                                                   \
        auto varn_try_result_ = ::varn_error_set::forward((expr), message);                \
        if (!varn_try_result_.has_value()) [[unlikely]]                                    \
            return std::unexpected(std::move(varn_try_result_).error());                   \
    } while (0)
