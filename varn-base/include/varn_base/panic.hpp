#pragma once
// Two ways a broken invariant ends work:
//  - fatal(): the process cannot go on (failed allocation, corrupted layout).
//    Prints the message and aborts.
//  - panic(): the current task cannot go on. Throws Panic; a task boundary of
//    the runtime turns it into a join failure, anywhere else it terminates the
//    process with the message. Never used for error flow.
#include <source_location>
#include <string>
#include <string_view>

namespace varn_base {

class Panic {
public:
    Panic(std::string message, std::source_location where) : message_(std::move(message)), where_(where) {}
    const std::string& message() const noexcept { return message_; }
    const std::source_location& where() const noexcept { return where_; }

private:
    std::string message_;
    std::source_location where_;
};

[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current()) noexcept;

[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

}  // namespace varn_base
