#include "varn_transport/error.hpp"

#include <array>

#include <fmt/format.h>

#include "varn_base/debug_fmt.hpp"

namespace varn_transport {

namespace kind = varn_error_set::kind;
using varn_error_set::error;

namespace {

struct CodeText {
    std::string_view name;
    std::string_view description;
};

constexpr std::array<CodeText, 17> kCodes{{
    {"OK", "The operation completed successfully"},
    {"CANCELLED", "The operation was cancelled"},
    {"UNKNOWN", "Unknown error"},
    {"INVALID_ARGUMENT", "Client specified an invalid argument"},
    {"DEADLINE_EXCEEDED", "Deadline expired before operation could complete"},
    {"NOT_FOUND", "Some requested entity was not found"},
    {"ALREADY_EXISTS", "Some entity that we attempted to create already exists"},
    {"PERMISSION_DENIED", "The caller does not have permission to execute the specified operation"},
    {"RESOURCE_EXHAUSTED", "Some resource has been exhausted"},
    {"FAILED_PRECONDITION", "The system is not in a state required for the operation's execution"},
    {"ABORTED", "The operation was aborted"},
    {"OUT_OF_RANGE", "Operation was attempted past the valid range"},
    {"UNIMPLEMENTED", "Operation is not implemented or not supported"},
    {"INTERNAL", "Internal error"},
    {"UNAVAILABLE", "The service is currently unavailable"},
    {"DATA_LOSS", "Unrecoverable data loss or corruption"},
    {"UNAUTHENTICATED", "The request does not have valid authentication credentials"},
}};

const CodeText& code_text(StatusCode code) noexcept {
    auto i = static_cast<int32_t>(code);
    return (i >= 0 && i < static_cast<int32_t>(kCodes.size())) ? kCodes[static_cast<size_t>(i)] : kCodes[2];
}

}  // namespace

std::string_view status_description(StatusCode code) noexcept { return code_text(code).description; }
std::string_view status_name(StatusCode code) noexcept { return code_text(code).name; }

std::string GrpcStatus::to_string() const {
    std::string out = "code: '";
    out.append(status_description(code));
    out.push_back('\'');
    if (!message.empty()) {
        out.append(", message: ");
        varn_base::write_debug_str(out, message);
    }
    if (source) {
        out.append(", source: ");
        source->write_debug(out);
    }
    return out;
}

std::string GrpcStatus::debug_string() const {
    std::string out = "Status { code: ";
    out.append(status_name(code));
    out.append(", message: ");
    varn_base::write_debug_str(out, message);
    if (!details.empty()) out.append(fmt::format(", details: <{} bytes>", details.size()));
    if (source) {
        out.append(", source: ");
        source->write_debug(out);
    }
    out.append(" }");
    return out;
}

// Each mapped row records its own line, so a trace shows which row made it.
TransportError from_status(GrpcStatus status) {
    // A code this side does not know reads as Unknown, as gRPC itself reads it.
    if (static_cast<int32_t>(status.code) < 0 || static_cast<int32_t>(status.code) >= static_cast<int32_t>(kCodes.size()))
        status.code = StatusCode::Unknown;
    switch (status.code) {
        case StatusCode::Unknown:
            return error(kind::Disconnected{});
        case StatusCode::Unavailable:
            return error(kind::Disconnected{});
        case StatusCode::Unauthenticated:
            return error(kind::NotAuthenticated{});
        case StatusCode::PermissionDenied:
            return error(kind::NotAuthorized{});
        case StatusCode::NotFound:
            return error(kind::NotFound{});
        case StatusCode::ResourceExhausted:
            return error(kind::SlowDown{});
        case StatusCode::OutOfRange:
            return error(kind::Oversized{std::move(status.message)});
        case StatusCode::Unimplemented:
            return error(kind::NotSupported{std::move(status.message)});
        default:
            return TransportError::from_error(status.to_string());
    }
}

}  // namespace varn_transport
