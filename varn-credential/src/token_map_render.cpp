#include <fmt/core.h>

#include "varn_base/toml/value.hpp"
#include "varn_credential/token_map.hpp"

namespace varn_credential::token_map {
namespace {

// The plainest TOML string that reads back as `s`: a basic string, with
// escapes only where the text needs them.
std::string quoted(std::string_view s) {
    std::string out;
    varn_base::toml::write_basic_string(out, s);
    return out;
}

void list_line(std::string& out, std::string_view key, const std::vector<std::string>& items) {
    if (items.empty()) {
        out += fmt::format("{} = []\n", key);
    } else if (items.size() == 1) {
        out += fmt::format("{} = [{}]\n", key, quoted(items[0]));
    } else {
        out += fmt::format("{} = [\n", key);
        for (const auto& i : items) out += fmt::format("    {},\n", quoted(i));
        out += "]\n";
    }
}

}  // namespace

std::string render(const TokenMap& map) {
    if (map.remotes.empty()) return "remotes = []\n";
    std::string out;
    bool first = true;
    auto table = [&](std::string_view header) {
        if (!first) out += "\n";
        first = false;
        out += header;
        out += "\n";
    };
    for (const auto& r : map.remotes) {
        table("[[remotes]]");
        out += fmt::format("remote = {}\n", quoted(r.remote));
        if (r.token.empty()) out += "token = []\n";
        for (const auto& t : r.token) {
            table("[[remotes.token]]");
            out += fmt::format("user_id = {}\n", quoted(t.user_id));
            out += fmt::format("token = {}\n", quoted(t.token));
            list_line(out, "acceptable_root_domains", t.acceptable_root_domains);
            if (t.refresh_token) out += fmt::format("refresh_token = {}\n", quoted(*t.refresh_token));
        }
    }
    return out;
}

}  // namespace varn_credential::token_map
