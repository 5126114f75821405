#pragma once
// An operating-system or file error as a value: an errno code, or a kind with
// a fixed message for failures the OS does not report itself (a short read or
// write). Display: "<OS text> (os error <code>)", or the message alone.
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "varn_base/fmt_text.hpp"

namespace varn_base {

enum class IoErrorKind : uint8_t {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    Interrupted,
    UnexpectedEof,
    Unsupported,
    OutOfMemory,
    NotADirectory,
    IsADirectory,
    DirectoryNotEmpty,
    ReadOnlyFilesystem,
    StorageFull,
    CrossesDevices,
    Other,
};

std::string_view io_error_kind_name(IoErrorKind kind) noexcept;

class IoError {
public:
    // From an errno value.
    static IoError from_errno(int code) noexcept;
    // The current thread's errno.
    static IoError last_os_error() noexcept { return from_errno(errno); }
    static IoError from_error_code(const std::error_code& ec) noexcept;
    // A failure with a fixed text and no OS code. `message` must outlive the
    // value (a literal).
    static IoError simple(IoErrorKind kind, const char* message) noexcept;
    // A failure with an owned text.
    static IoError custom(IoErrorKind kind, std::string message);

    IoErrorKind kind() const noexcept { return kind_; }
    // The errno code, 0 when the error did not come from the OS.
    int raw_os_error() const noexcept { return code_; }

    std::string to_string() const;
    std::string debug_string() const;

    friend bool operator==(const IoError& a, const IoError& b) noexcept {
        return a.kind_ == b.kind_ && a.code_ == b.code_ && a.to_string() == b.to_string();
    }

private:
    IoErrorKind kind_ = IoErrorKind::Other;
    int code_ = 0;
    const char* static_message_ = nullptr;
    std::string message_;
};

}  // namespace varn_base

template <>
struct fmt::formatter<varn_base::IoError> : varn_base::TextFormatter {
    template <class Ctx>
    auto format(const varn_base::IoError& e, Ctx& ctx) const {
        return write(e.to_string(), ctx);
    }
};
