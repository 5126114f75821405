#pragma once
// Helpers of the configuration tests.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fs_test_util.hpp"
#include "varn_error_set/error_set.hpp"

namespace varn_test {

// The context messages of an error's trace, oldest first.
inline std::vector<std::string> context_messages(const varn_error_set::ErrorValue& e) {
    std::vector<std::string> out;
    for (const auto& l : e.trace().locations())
        if (l.has_context()) out.emplace_back(l.context_text());
    return out;
}

// Writes a file, creating its folders.
inline void write_new_file(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    write_file(p, std::string(text));
}

}  // namespace varn_test
