// The parser against python3's tomllib on a corpus of documents and on
// mutations of them: the same documents accepted, with the same values
// (integers beyond 128 bits, which this parser keeps only as "overflowed",
// are left out of the comparison).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "varn_base/hash.hpp"
#include "varn_base/toml/value.hpp"
#include "varn_testing/child_process.hpp"
#include "varn_testing/fixtures.hpp"

namespace varn_base::toml {
namespace {

constexpr const char* kScript = R"PY(
import sys, tomllib, datetime
def canon(v):
    if isinstance(v, bool): return "b1" if v else "b0"
    if isinstance(v, int): return "i%d" % v
    if isinstance(v, float): return "f" + ("nan" if v != v else format(v, ".17g"))
    if isinstance(v, str): return "s" + v.encode().hex()
    if isinstance(v, (datetime.datetime, datetime.date, datetime.time)): return "d" + v.isoformat()
    if isinstance(v, list): return "[" + ",".join(canon(x) for x in v) + "]"
    if isinstance(v, dict):
        return "{" + "".join("s" + k.encode().hex() + ":" + canon(v[k]) + ","
                             for k in sorted(v, key=lambda k: k.encode())) + "}"
    raise TypeError(type(v))
for line in open(sys.argv[1]):
    try:
        print(canon(tomllib.loads(bytes.fromhex(line.strip()).decode("utf-8"))))
    except (UnicodeDecodeError, tomllib.TOMLDecodeError):
        print("ERR")
    except RecursionError:
        print("DEEP")
)PY";

bool has_overflow(const Value& v) {
    if (const auto* i = std::get_if<Integer>(&v.data)) return i->overflow;
    if (const auto* a = v.array())
        for (const Value& x : *a)
            if (has_overflow(x)) return true;
    if (const auto* t = v.table())
        for (const auto& [k, x] : *t)
            if (has_overflow(x)) return true;
    return false;
}

// The datetime in the form of Python's isoformat().
std::string iso(std::string text) {
    if (text.ends_with('Z')) text.replace(text.size() - 1, 1, "+00:00");
    if (text.ends_with("-00:00")) text.replace(text.size() - 6, 6, "+00:00");
    const size_t dot = text.find('.');
    if (dot != std::string::npos) {
        size_t end = dot + 1;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        std::string frac = text.substr(dot + 1, end - dot - 1).substr(0, 6);
        frac.resize(6, '0');
        text.replace(dot, end - dot, frac == "000000" ? "" : "." + frac);
    }
    return text;
}

std::string canon(const Value& v) {
    switch (v.kind()) {
        case Kind::Boolean: return std::get<bool>(v.data) ? "b1" : "b0";
        case Kind::Integer: {
            const auto& i = std::get<Integer>(v.data);
            std::string digits;
            unsigned __int128 m = i.magnitude;
            do {
                digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
                m /= 10;
            } while (m);
            return (i.negative && i.magnitude ? "i-" : "i") + digits;
        }
        case Kind::Float: {
            const double d = std::get<Float>(v.data).value;
            if (std::isnan(d)) return "fnan";
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.17g", d);
            return std::string("f") + buf;
        }
        case Kind::String: return "s" + encode_hex({reinterpret_cast<const uint8_t*>(v.string()->data()), v.string()->size()});
        case Kind::Datetime: return "d" + iso(std::get<Datetime>(v.data).text);
        case Kind::Array: {
            std::string out = "[";
            for (size_t i = 0; i < v.array()->size(); ++i) out += (i ? "," : "") + canon((*v.array())[i]);
            return out + "]";
        }
        case Kind::Table: {
            std::string out = "{";
            for (const auto& [k, x] : *v.table())
                out += "s" + encode_hex({reinterpret_cast<const uint8_t*>(k.data()), k.size()}) + ":" + canon(x) + ",";
            return out + "}";
        }
    }
    return "";
}

const char* kCorpus[] = {
    "",
    "# only a comment\n",
    "remote_url = \"varns://host/repo\"\nidentity = \"me\"\n\n[shared_store_to_use]\nuse_shared_store = true\n",
    "[store]\nmax_capacity = 2000000\neviction_delay = 30\nmax_size = 10737418240\ncompaction_delay = 50\n",
    "[default_shared_stores.\"host/repo\"]\npath_to_store = 'C:\\Users\\x'\n",
    "[[layers]]\ntarget_path = \"a\"\nsource_path = \"\"\nrepository = \"00112233445566778899aabbccddeeff\"\n",
    "a = 1\nb = -0\nc = +17\nd = 1_000\ne = 0xdead_BEEF\nf = 0o755\ng = 0b1101\n",
    "a = 9223372036854775807\nb = -9223372036854775808\nc = 18446744073709551615\nd = 18446744073709551616\n",
    "a = 170141183460469231731687303715884105727\nb = -170141183460469231731687303715884105728\n",
    "a = 1.0\nb = -0.5e3\nc = 3E+2\nd = 1e06\ne = 6.626e-34\nf = inf\ng = -inf\nh = +nan\ni = 1_0.0_1\n",
    "a = 1e400\nb = 1e-400\n",
    "a = 1979-05-27T07:32:00Z\nb = 1979-05-27T00:32:00.999999-07:00\nc = 1979-05-27 07:32:00\n",
    "a = 1979-05-27\nb = 07:32:00\nc = 00:32:00.999999\nd = 2000-02-29\ne = 1979-05-27t07:32:00z\n",
    "a = 1979-05-27T07:32:00.1234567+01:30\n",
    "a = \"\\b\\t\\n\\f\\r\\\"\\\\\\u00E9\\U0001F600\"\n",
    "a = \"\"\"\nRoses\\\n   are red\n\"\"\"\nb = '''\n raw \\n '''\n",
    "a = \"\"\"x\"\"\"\"\"\nb = '''y'''''\n",
    "a = [1, 2.0, \"three\", [4], {five = 5}, 1979-05-27]\nb = []\nc = [\n  1,\n  # comment\n  2,\n]\n",
    "a = {}\nb = {x = 1, y.z = 2}\nc = { \"quoted key\" = true }\n",
    "a.b.c = 1\na.b.d = 2\na.e = 3\n[f]\ng.h = 4\n",
    "[a]\n[a.b]\n[c.d]\n[c]\n",
    "[[x]]\nn = 1\n[[x]]\nn = 2\n[x.y]\nm = 3\n[[x.z]]\n",
    "\"\" = 1\n'' . a = 2\n\"\\u00e9\" = 3\n",
    "key = \"value\" # comment\r\nother = 1\r\n",
    "a = 1\n[t]\nb = 2\n[t.u]\nc = 3\n",
    "a = true\nb = false\n",
    "a = 'literal \"quotes\"'\n",
    "1234 = 5\n-_ = 6\n",
    "a = 340282366920938463463374607431768211455\n",
    // invalid
    "a = 1\na = 2\n",
    "[t]\n[t]\n",
    "a.b = 1\n[a]\n",
    "a = {b = 1}\na.c = 2\n",
    "a = [1]\n[[a]]\n",
    "[[a]]\n[a]\n",
    "a = {b = 1,}\n",
    "a = 01\n",
    "a = 1979-02-29\n",
    "a = 23:60:00\n",
    "a = \"\\x41\"\n",
    "a = 1 b = 2\n",
    "a = [1 2]\n",
    "a = \"x\n",
};

TEST(TomlCorpus, MatchesPythonTomllib) {
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 not installed";
    std::vector<std::string> docs(std::begin(kCorpus), std::end(kCorpus));
    // Mutations: a byte deleted, replaced or inserted (mutants are mutated
    // again), from a fixed seed.
    std::mt19937 rng(22);
    const std::string alphabet = "[]{}=.,#\"'\\ \n\r\tab01_-+:eExTZ";
    const size_t base = docs.size();
    for (int n = 0; n < 4000; ++n) {
        std::string d = docs[rng() % docs.size()];
        if (d.empty()) continue;
        const size_t at = rng() % d.size();
        const char c = alphabet[rng() % alphabet.size()];
        switch (rng() % 3) {
            case 0: d.erase(at, 1); break;
            case 1: d[at] = c; break;
            default: d.insert(d.begin() + static_cast<ptrdiff_t>(at), c); break;
        }
        docs.push_back(std::move(d));
    }
    varn_testing::TempDir dir;
    const auto script = dir.path() / "canon.py";
    const auto input = dir.path() / "docs.txt";
    std::ofstream(script) << kScript;
    {
        std::ofstream out(input);
        for (const auto& d : docs) out << encode_hex({reinterpret_cast<const uint8_t*>(d.data()), d.size()}) << "\n";
    }
    auto [status, output] = varn_testing::run_child("/usr/bin/python3", {script.string(), input.string()});
    ASSERT_TRUE(varn_testing::exited_ok(status)) << output;
    std::istringstream lines(output);
    size_t compared = 0;
    for (const std::string& d : docs) {
        std::string expected;
        ASSERT_TRUE(std::getline(lines, expected));
        if (expected == "DEEP") continue;
        auto doc = parse(d);
        if (expected == "ERR") {
            EXPECT_FALSE(doc) << "accepted: " << d;
            continue;
        }
        ASSERT_TRUE(doc) << "refused: " << d << "\n" << doc.error().to_string();
        if (has_overflow(doc->root)) continue;
        EXPECT_EQ(canon(doc->root), expected) << d;
        ++compared;
    }
    EXPECT_GT(compared, 100u);
}

}  // namespace
}  // namespace varn_base::toml
