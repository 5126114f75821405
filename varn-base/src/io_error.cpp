#include "varn_base/io_error.hpp"

#include <fmt/format.h>

#include <cstring>

#include "varn_base/debug_fmt.hpp"

namespace varn_base {
namespace {

IoErrorKind kind_of_errno(int code) noexcept {
    switch (code) {
        case ENOENT: return IoErrorKind::NotFound;
        case EACCES:
        case EPERM: return IoErrorKind::PermissionDenied;
        case EEXIST: return IoErrorKind::AlreadyExists;
        case EAGAIN: return IoErrorKind::WouldBlock;
        case EINVAL: return IoErrorKind::InvalidInput;
        case ETIMEDOUT: return IoErrorKind::TimedOut;
        case EINTR: return IoErrorKind::Interrupted;
        case ENOSYS:
        case EOPNOTSUPP: return IoErrorKind::Unsupported;
        case ENOMEM: return IoErrorKind::OutOfMemory;
        case ENOTDIR: return IoErrorKind::NotADirectory;
        case EISDIR: return IoErrorKind::IsADirectory;
        case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
        case EROFS: return IoErrorKind::ReadOnlyFilesystem;
        case ENOSPC: return IoErrorKind::StorageFull;
        case EXDEV: return IoErrorKind::CrossesDevices;
        default: return IoErrorKind::Other;
    }
}

std::string os_text(int code) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not be in buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    return text ? std::string(text) : std::string("Unknown error");
}

}  // namespace

std::string_view io_error_kind_name(IoErrorKind kind) noexcept {
    switch (kind) {
        case IoErrorKind::NotFound: return "NotFound";
        case IoErrorKind::PermissionDenied: return "PermissionDenied";
        case IoErrorKind::AlreadyExists: return "AlreadyExists";
        case IoErrorKind::WouldBlock: return "WouldBlock";
        case IoErrorKind::InvalidInput: return "InvalidInput";
        case IoErrorKind::InvalidData: return "InvalidData";
        case IoErrorKind::TimedOut: return "TimedOut";
        case IoErrorKind::WriteZero: return "WriteZero";
        case IoErrorKind::Interrupted: return "Interrupted";
        case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
        case IoErrorKind::Unsupported: return "Unsupported";
        case IoErrorKind::OutOfMemory: return "OutOfMemory";
        case IoErrorKind::NotADirectory: return "NotADirectory";
        case IoErrorKind::IsADirectory: return "IsADirectory";
        case IoErrorKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
        case IoErrorKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
        case IoErrorKind::StorageFull: return "StorageFull";
        case IoErrorKind::CrossesDevices: return "CrossesDevices";
        case IoErrorKind::Other: return "Other";
    }
    return "Other";
}

IoError IoError::from_errno(int code) noexcept {
    IoError e;
    e.kind_ = kind_of_errno(code);
    e.code_ = code;
    return e;
}

IoError IoError::from_error_code(const std::error_code& ec) noexcept {
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return from_errno(ec.value());
    IoError e;
    e.kind_ = IoErrorKind::Other;
    try {
        e.message_ = ec.message();
    } catch (...) {
    }
    return e;
}

IoError IoError::simple(IoErrorKind kind, const char* message) noexcept {
    IoError e;
    e.kind_ = kind;
    e.static_message_ = message;
    return e;
}

IoError IoError::custom(IoErrorKind kind, std::string message) {
    IoError e;
    e.kind_ = kind;
    e.message_ = std::move(message);
    return e;
}

std::string IoError::to_string() const {
    if (code_ != 0) return fmt::format("{} (os error {})", os_text(code_), code_);
    if (static_message_ != nullptr) return static_message_;
    return message_;
}

std::string IoError::debug_string() const {
    if (code_ != 0)
        return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code_, io_error_kind_name(kind_),
                           debug_str(os_text(code_)));
    if (static_message_ != nullptr)
        return fmt::format("Error {{ kind: {}, message: {} }}", io_error_kind_name(kind_), debug_str(static_message_));
    return fmt::format("Custom {{ kind: {}, error: {} }}", io_error_kind_name(kind_), debug_str(message_));
}

}  // namespace varn_base
