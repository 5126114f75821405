#include <fmt/core.h>

#include "varn_credential/token_map.hpp"

namespace varn_credential::token_map {
namespace {

// The plainest TOML string that reads back as `s`.
std::string quoted(std::string_view s) {
    bool plain = true;
    for (unsigned char c : s) plain = plain && c != '"' && c != '\\' && c >= 0x20 && c != 0x7F;
    if (plain) return fmt::format("\"{}\"", s);
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out += fmt::format("\\u{:04X}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    return out + "\"";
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
