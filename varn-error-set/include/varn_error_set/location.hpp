#pragma once
// Where an error has been: `Location` entries and the bounded `Trace`.
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

namespace varn_error_set {

// An immutable, reference-counted text; copies share it. Null means absent.
using SharedText = std::shared_ptr<const std::string>;

inline SharedText make_shared_text(std::string_view text) { return std::make_shared<const std::string>(text); }
inline SharedText make_shared_text(const char* text) { return std::make_shared<const std::string>(text); }
inline SharedText make_shared_text(std::string&& text) { return std::make_shared<const std::string>(std::move(text)); }

struct Location;

// A fixed source site (file, line, column) as a constant: a set's declaration
// site or a module's fixed internal-error site.
struct Site {
    const char* file = "";
    uint32_t line = 0;
    uint32_t column = 0;
    operator Location() const;  // NOLINT: implicit by design
};

// One trace entry. `file` refers to a build-time constant (repository
// relative) and is never copied.
struct Location {
    const char* file = "";
    uint32_t line = 0;
    uint32_t column = 0;
    SharedText context;  // the message given at this step, absent when null

    constexpr Location() = default;
    // A fixed site, reproduced exactly (a set's declaration site, a module's
    // fixed internal-error site).
    constexpr Location(const char* f, uint32_t l, uint32_t c) : file(f), line(l), column(c) {}
    Location(const char* f, uint32_t l, uint32_t c, SharedText ctx)
        : file(f), line(l), column(c), context(std::move(ctx)) {}

    // The caller's site, captured where the call is written.
    static Location here(std::source_location where = std::source_location::current()) {
        return Location(where.file_name(), where.line(), where.column());
    }
    static Location from(const std::source_location& where, SharedText ctx = {}) {
        return Location(where.file_name(), where.line(), where.column(), std::move(ctx));
    }

    bool has_context() const noexcept { return context != nullptr; }
    std::string_view context_text() const noexcept { return context ? std::string_view(*context) : std::string_view(); }

    void write_debug(std::string& out) const;
    std::string debug_string() const;
};

// The locations an error passed through, oldest first. Holds at most 16: a
// further push drops the oldest and sets `overflow`, which never clears.
inline Site::operator Location() const { return Location(file, line, column); }

class Trace {
public:
    static constexpr size_t kMaxLocations = 16;
    static constexpr size_t kInitialRoom = 8;

    Trace() { locations_.reserve(kInitialRoom); }
    explicit Trace(Location first) : Trace() { locations_.push_back(std::move(first)); }

    void push(Location location);

    const std::vector<Location>& locations() const noexcept { return locations_; }
    size_t size() const noexcept { return locations_.size(); }
    bool overflow() const noexcept { return overflow_; }

    // The context of the newest entry that carries one, or null.
    const std::string* newest_context() const noexcept;

    void write_debug(std::string& out) const;
    std::string debug_string() const;

private:
    std::vector<Location> locations_;
    bool overflow_ = false;
};

}  // namespace varn_error_set
