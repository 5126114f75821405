// The ordered TOML writer: lines of a table first, then its nested tables
// in the order met, one blank line between tables.
#include <fmt/format.h>

#include "varn_base/toml/write.hpp"

namespace varn_base::toml {

namespace {

bool is_table_array(const Item& item) {
    const auto* a = std::get_if<ItemArray>(&item.data);
    if (!a || a->empty()) return false;
    for (const Item& x : *a)
        if (!std::holds_alternative<ItemTable>(x.data)) return false;
    return true;
}
bool is_line(const Item& item) { return !std::holds_alternative<ItemTable>(item.data) && !is_table_array(item); }

void write_inline(std::string& out, const Item& item) {
    struct Visit {
        std::string& out;
        void operator()(const std::string& s) const { write_basic_string(out, s); }
        void operator()(bool b) const { out += b ? "true" : "false"; }
        void operator()(uint64_t u) const { fmt::format_to(std::back_inserter(out), "{}", u); }
        void operator()(int64_t i) const { fmt::format_to(std::back_inserter(out), "{}", i); }
        void operator()(const ItemArray& a) const {
            out.push_back('[');
            for (size_t i = 0; i < a.size(); ++i) {
                if (i) out += ", ";
                write_inline(out, a[i]);
            }
            out.push_back(']');
        }
        void operator()(const ItemTable& t) const {
            if (t.empty()) {
                out += "{}";
                return;
            }
            out += "{ ";
            for (size_t i = 0; i < t.size(); ++i) {
                if (i) out += ", ";
                write_key(out, t[i].first);
                out += " = ";
                write_inline(out, t[i].second);
            }
            out += " }";
        }
    };
    std::visit(Visit{out}, item.data);
}

void emit(const ItemTable& t, const std::string& path, bool root, bool element, std::vector<std::string>& sections) {
    std::string lines;
    bool nested = false;
    for (const auto& [key, item] : t) {
        if (!is_line(item)) {
            nested = true;
            continue;
        }
        write_key(lines, key);
        lines += " = ";
        write_inline(lines, item);
        lines.push_back('\n');
    }
    if (root) {
        if (!lines.empty()) sections.push_back(std::move(lines));
    } else if (element) {
        sections.push_back("[[" + path + "]]\n" + lines);
    } else if (!lines.empty() || !nested) {
        sections.push_back("[" + path + "]\n" + lines);
    }
    for (const auto& [key, item] : t) {
        if (is_line(item)) continue;
        std::string sub = path;
        if (!root) sub.push_back('.');
        write_key(sub, key);
        if (const auto* table = std::get_if<ItemTable>(&item.data)) {
            emit(*table, sub, false, false, sections);
        } else {
            for (const Item& x : std::get<ItemArray>(item.data)) emit(std::get<ItemTable>(x.data), sub, false, true, sections);
        }
    }
}

}  // namespace

std::string to_text(const ItemTable& root) {
    std::vector<std::string> sections;
    emit(root, std::string(), true, false, sections);
    std::string out;
    for (size_t i = 0; i < sections.size(); ++i) {
        if (i) out.push_back('\n');
        out += sections[i];
    }
    return out;
}

ItemTable write_record(const void* record, const RecordInfo& info) {
    ItemTable out;
    out.reserve(info.fields.size());
    for (const FieldInfo& f : info.fields) {
        const size_t before = out.size();
        f.write(record, &out);
        if (out.size() != before) out.back().first = std::string(f.key);
    }
    return out;
}

}  // namespace varn_base::toml
