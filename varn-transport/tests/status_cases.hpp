#pragma once
// Every gRPC status code with the kind and text it must become.
#include <string>
#include <vector>

#include "varn_transport/error.hpp"

namespace status_cases {

struct Case {
    varn_transport::StatusCode code;
    std::string message;
    varn_error_set::Kind kind;
    std::string display;
};

inline std::vector<Case> all() {
    using C = varn_transport::StatusCode;
    using K = varn_error_set::Kind;
    return {
        {C::Ok, "", K::Internal, "code: 'The operation completed successfully'"},
        {C::Cancelled, "", K::Internal, "code: 'The operation was cancelled'"},
        {C::Unknown, "whatever", K::Disconnected, "Disconnected from server"},
        {C::InvalidArgument, "bad \"id\"", K::Internal,
         "code: 'Client specified an invalid argument', message: \"bad \\\"id\\\"\""},
        {C::DeadlineExceeded, "", K::Internal, "code: 'Deadline expired before operation could complete'"},
        {C::NotFound, "no such branch", K::NotFound, "Not found"},
        {C::AlreadyExists, "x", K::Internal,
         "code: 'Some entity that we attempted to create already exists', message: \"x\""},
        {C::PermissionDenied, "denied", K::NotAuthorized, "Not authorized to access repository"},
        {C::ResourceExhausted, "", K::SlowDown, "Store overloaded, slow down"},
        {C::FailedPrecondition, "", K::Internal,
         "code: 'The system is not in a state required for the operation's execution'"},
        {C::Aborted, "busy", K::Internal, "code: 'The operation was aborted', message: \"busy\""},
        {C::OutOfRange, "", K::Oversized, "Oversized: "},
        {C::Unimplemented, "x", K::NotSupported, "Operation not supported: x"},
        {C::Internal, "boom\n", K::Internal, "code: 'Internal error', message: \"boom\\n\""},
        {C::Unavailable, "maintenance", K::Disconnected, "Disconnected from server"},
        {C::DataLoss, "", K::Internal, "code: 'Unrecoverable data loss or corruption'"},
        {C::Unauthenticated, "expired", K::NotAuthenticated, "Not authenticated"},
    };
}

}  // namespace status_cases
