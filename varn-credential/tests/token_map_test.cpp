#include <gtest/gtest.h>

#include "credential_fixture.hpp"
#include "varn_testing/child_process.hpp"

namespace {

using namespace cred_test;
using varn_credential::IdentityToken;
using varn_credential::RemoteIdentity;
using varn_credential::TokenMap;
namespace token_map = varn_credential::token_map;

TokenMap sample() {
    TokenMap m;
    m.remotes.push_back(RemoteIdentity{
        "https://auth.example.com",
        {IdentityToken{"u1", "c2VhbGVk", {"example.com", ".example.org"}, "cmVmcmVzaA=="},
         IdentityToken{"u2", "b3RoZXI=", {}, std::nullopt}, IdentityToken{"u3", "dGhpcmQ=", {"one.test"}, ""}}});
    m.remotes.push_back(RemoteIdentity{"https://empty.example.com", {}});
    m.remotes.push_back(RemoteIdentity{"wyvs://odd \"quoted\" \\ \t name", {IdentityToken{"ü", "x", {}, {}}}});
    return m;
}

TEST(TokenMap, LayoutIsTheDocumentedOne) {
    EXPECT_EQ(token_map::render(TokenMap{}), "remotes = []\n");
    TokenMap one;
    one.remotes.push_back(RemoteIdentity{"https://a.test", {IdentityToken{"u", "t", {"a.test", "b.test"}, "r"}}});
    EXPECT_EQ(token_map::render(one),
              "[[remotes]]\n"
              "remote = \"https://a.test\"\n"
              "\n"
              "[[remotes.token]]\n"
              "user_id = \"u\"\n"
              "token = \"t\"\n"
              "acceptable_root_domains = [\n"
              "    \"a.test\",\n"
              "    \"b.test\",\n"
              "]\n"
              "refresh_token = \"r\"\n");
}

TEST(TokenMap, RoundTripsAndPythonReadsTheSame) {
    auto text = token_map::render(sample());
    auto back = token_map::parse(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, sample());
    const char* py = R"(
import sys, tomllib, json
d = tomllib.loads(sys.argv[1])
print(json.dumps(d, sort_keys=True, ensure_ascii=True))
)";
    auto [status, out] = varn_testing::run_child("/usr/bin/python3", {"-c", py, text});
    ASSERT_TRUE(varn_testing::exited_ok(status)) << out;
    std::string expected =
        R"({"remotes": [{"remote": "https://auth.example.com", "token": [{"acceptable_root_domains": ["example.com", ".example.org"], "refresh_token": "cmVmcmVzaA==", "token": "c2VhbGVk", "user_id": "u1"}, {"acceptable_root_domains": [], "token": "b3RoZXI=", "user_id": "u2"}, {"acceptable_root_domains": ["one.test"], "refresh_token": "", "token": "dGhpcmQ=", "user_id": "u3"}]}, {"remote": "https://empty.example.com", "token": []}, {"remote": "wyvs://odd \"quoted\" \\ \t name", "token": [{"acceptable_root_domains": [], "token": "x", "user_id": "\u00fc"}]}]})";
    EXPECT_EQ(out, expected + "\n");
}

TEST(TokenMap, ReadingRules) {
    struct Case {
        const char* text;
        bool ok;
        const char* error_part;
    };
    const Case cases[] = {
        {"", false, "missing field `remotes`"},
        {"other = 1\n", false, "missing field `remotes`"},
        {"remotes = []\nextra = 5\n", true, ""},
        {"[[remotes]]\nremote = \"r\"\n", false, "missing field `token`"},
        {"[[remotes]]\nremote = \"r\"\ntoken = []\nunknown = { a = 1 }\n", true, ""},
        {"[[remotes]]\nremote = \"r\"\n[[remotes.token]]\nuser_id = \"u\"\ntoken = \"t\"\n", true, ""},
        {"[[remotes]]\nremote = \"r\"\n[[remotes.token]]\nuser_id = \"u\"\n", false, "missing field `token`"},
        {"[remotes]\nremote = \"r\"\ntoken = []\n", false, "invalid type"},
        {"[[remotes]]\nremote = 5\ntoken = []\n", false, "invalid type"},
        {"remotes = []\nremotes = []\n", false, ""},
    };
    for (const auto& c : cases) {
        auto r = token_map::parse(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
        if (!r && c.error_part[0]) {
            EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
        }
    }
    auto lacking = token_map::parse("[[remotes]]\nremote = \"r\"\n[[remotes.token]]\nuser_id = \"u\"\ntoken = \"t\"\n");
    ASSERT_TRUE(lacking);
    EXPECT_TRUE(lacking->remotes[0].token[0].acceptable_root_domains.empty());
    EXPECT_FALSE(lacking->remotes[0].token[0].refresh_token.has_value());
}

TEST(TokenMapFile, LoadFailuresAndShorterRewrite) {
    LogCapture logs;
    StoreFixture f(fallback_env());
    auto missing = f.store->load_token_map();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string().rfind("Failed to load token map", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(f.folder));  // loading creates nothing
    EXPECT_EQ(logs.count("Failed to load token map file: "), 1u);

    std::filesystem::create_directories(f.folder);
    write_bytes(f.map_file(), {0xff, 0xfe});
    auto bad = f.store->load_token_map();
    ASSERT_FALSE(bad);
    EXPECT_EQ(logs.count("stream did not contain valid UTF-8"), 1u);

    ASSERT_TRUE(f.store->store_token_map(sample()));
    ASSERT_TRUE(f.store->store_token_map(TokenMap{}));
    EXPECT_EQ(file_text(f.map_file()), "remotes = []\n");
}

TEST(TokenMapFile, StaleTemporaryFileFromACrashKeepsTheOldMap) {
    StoreFixture f(fallback_env());
    ASSERT_TRUE(f.store->store_token_map(sample()));
    // A writer killed after writing its temporary file and before the rename.
    write_bytes(f.folder / "tokens.toml.tmp", {'h', 'a', 'l', 'f'});
    auto loaded = f.store->load_token_map();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, sample());
    ASSERT_TRUE(f.store->store_token_map(TokenMap{}));
    EXPECT_EQ(file_text(f.map_file()), "remotes = []\n");
    EXPECT_FALSE(std::filesystem::exists(f.folder / "tokens.toml.tmp"));
}

}  // namespace
