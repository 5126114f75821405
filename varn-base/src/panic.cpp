#include "varn_base/panic.hpp"

#include <cstdio>
#include <cstdlib>

namespace varn_base {

void fatal(std::string_view message, std::source_location where) noexcept {
    std::fprintf(stderr, "fatal error at %s:%u:%u: %.*s\n", where.file_name(),
                 static_cast<unsigned>(where.line()), static_cast<unsigned>(where.column()),
                 static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

void panic(std::string_view message, std::source_location where) {
    throw Panic(std::string(message), where);
}

}  // namespace varn_base
