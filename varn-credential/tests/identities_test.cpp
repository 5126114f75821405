#include <gtest/gtest.h>

#include "credential_fixture.hpp"

namespace {

using namespace cred_test;
using varn_credential::IdentityToken;
using varn_credential::RemoteIdentity;
using varn_credential::TokenMap;

constexpr const char* kAuth = "https://auth.example.com";

// Stores `map` with every `token` text sealed first (the texts are the plain tokens).
void store_plain(StoreFixture& f, TokenMap map) {
    for (auto& r : map.remotes)
        for (auto& t : r.token) {
            t.token = *f.run(f.store->encrypt_user_token(t.token));
            if (t.refresh_token) t.refresh_token = *f.run(f.store->encrypt_user_token(*t.refresh_token));
        }
    ASSERT_TRUE(f.store->store_token_map(map));
}

TEST(Identities, DomainAdmissionAndLookupOrder) {
    StoreFixture f(fallback_env());
    TokenMap m;
    m.remotes.push_back(RemoteIdentity{
        kAuth,
        {IdentityToken{"alice", "alice-other-zone", {"other.test"}, {}},
         IdentityToken{"alice", "alice-example", {"example.com"}, {}},
         IdentityToken{"bob", "bob-dot", {".corp.test"}, {}},
         IdentityToken{"carol", "carol-own-domain-only", {}, {}},
         IdentityToken{"dave", "dave-empty-roots", {"", "."}, {}}}});
    m.remotes.push_back(RemoteIdentity{kAuth, {IdentityToken{"erin", "second-entry", {"example.com"}, {}}}});
    m.remotes.push_back(RemoteIdentity{"https://auth.example.com/", {IdentityToken{"frank", "slash", {"example.com"}, {}}}});
    store_plain(f, m);

    struct Case {
        const char* domain;
        const char* endpoint;
        const char* identity;
        const char* expected;  // nullptr: not found
    };
    const Case cases[] = {
        {"example.com", kAuth, "alice", "alice-example"},
        {"deep.sub.example.com", "https://auth.example.com//", "alice", "alice-example"},
        {"other.test", kAuth, "alice", "alice-other-zone"},
        {"badexample.com", kAuth, "alice", nullptr},
        {"EXAMPLE.com", kAuth, "alice", nullptr},
        {"x.corp.test", kAuth, "bob", "bob-dot"},
        {"corp.test", kAuth, "bob", "bob-dot"},
        {"auth.example.com", kAuth, "carol", "carol-own-domain-only"},
        {"evil.test", kAuth, "carol", nullptr},
        {"anything.", kAuth, "dave", nullptr},
        {"", kAuth, "dave", nullptr},
        {"example.com", kAuth, "erin", nullptr},
        {"example.com", kAuth, "frank", nullptr},
        {"example.com", kAuth, "Alice", nullptr},
        {"example.com", "https://AUTH.example.com", "alice", nullptr},
        {"example.com", "///", "alice", nullptr},
        {"example.com", kAuth, "", nullptr},
    };
    for (const auto& c : cases) {
        auto r = f.run(f.store->load_user_token_checked(c.domain, c.endpoint, c.identity));
        if (c.expected) {
            ASSERT_TRUE(r) << c.domain << " " << c.identity << ": " << r.error().to_string();
            EXPECT_EQ(*r, c.expected);
        } else {
            ASSERT_FALSE(r) << c.domain << " " << c.identity;
            EXPECT_TRUE(r.error().is<varn_error_set::kind::TokenNotFound>()) << r.error().to_string();
        }
    }
    EXPECT_EQ(f.run(f.store->list_identities(kAuth)),
              (std::vector<std::string>{"alice", "alice", "bob", "carol", "dave"}));
    EXPECT_EQ(f.run(f.store->list_identities("https://auth.example.com/")), (std::vector<std::string>{"frank"}));
    EXPECT_TRUE(f.run(f.store->list_identities("https://auth.example.com//")).empty());
}

TEST(Identities, MissingEndpointOrIdentityIsLoggedAndNotFound) {
    LogCapture logs;
    StoreFixture f(fallback_env());
    auto a = f.run(f.store->load_user_token_checked("d", "//", ""));
    ASSERT_FALSE(a);
    EXPECT_EQ(logs.count("Load user token failed, no auth endpoint provided"), 1u);
    EXPECT_EQ(logs.count("Load user token failed, no identity"), 0u);
    auto b = f.run(f.store->load_user_token_checked("d", kAuth, ""));
    ASSERT_FALSE(b);
    EXPECT_EQ(logs.count("Load user token failed, no identity"), 1u);
    EXPECT_FALSE(std::filesystem::exists(f.folder));
}

TEST(Identities, StoringReplacesKeepsRefreshAndAppends) {
    StoreFixture f(fallback_env());
    ASSERT_TRUE(f.run(f.store->store_user_token({"example.com"}, "https://auth.example.com/", "u1", "tok1", "ref1")));
    ASSERT_TRUE(f.run(f.store->store_user_token({"other.test"}, kAuth, "u1", "tok2", std::nullopt)));
    ASSERT_TRUE(f.run(f.store->store_user_token({}, kAuth, "u2", "tok3", std::nullopt)));
    ASSERT_TRUE(f.run(f.store->store_user_token({}, "https://second.test", "u9", "tok4", std::nullopt)));
    auto map = f.store->load_token_map();
    ASSERT_TRUE(map);
    ASSERT_EQ(map->remotes.size(), 2u);
    EXPECT_EQ(map->remotes[0].remote, kAuth);
    ASSERT_EQ(map->remotes[0].token.size(), 2u);
    const auto& u1 = map->remotes[0].token[0];
    EXPECT_EQ(u1.user_id, "u1");
    // The whole entry was replaced; the endpoint's own domain joins the list.
    EXPECT_EQ(u1.acceptable_root_domains, (std::vector<std::string>{"other.test", "auth.example.com"}));
    ASSERT_TRUE(u1.refresh_token);
    EXPECT_EQ(*f.run(f.store->decrypt_user_token(*u1.refresh_token)), "ref1");
    EXPECT_EQ(*f.run(f.store->decrypt_user_token(u1.token)), "tok2");
    EXPECT_EQ(map->remotes[0].token[1].user_id, "u2");
    EXPECT_EQ(map->remotes[1].remote, "https://second.test");
    // No sealed text shows the token in the clear.
    for (const char* plain : {"tok1", "tok2", "tok3", "tok4", "ref1"})
        EXPECT_EQ(file_text(f.map_file()).find(plain), std::string::npos) << plain;
}

TEST(Identities, UnreadableMapIsNeverOverwritten) {
    StoreFixture f(fallback_env());
    ASSERT_TRUE(f.run(f.store->store_user_token({}, kAuth, "u1", "tok1", std::nullopt)));
    write_bytes(f.map_file(), {'[', '[', 'b', 'r', 'o', 'k', 'e', 'n'});
    auto r = f.run(f.store->store_user_token({}, kAuth, "u2", "tok2", std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().rfind("Failed to load token map", 0), 0u);
    EXPECT_EQ(file_text(f.map_file()), "[[broken");
}

TEST(Identities, ReadersSeeAnotherProcessesSignIn) {
    StoreFixture f(fallback_env());
    ASSERT_TRUE(f.run(f.store->store_user_token({}, kAuth, "u1", "tok1", std::nullopt)));
    EXPECT_EQ(f.run(f.store->list_identities(kAuth)), std::vector<std::string>{"u1"});
    auto other = f.peer();
    ASSERT_TRUE(f.run(other->store_user_token({"example.com"}, kAuth, "u2", "tok2", std::nullopt)));
    EXPECT_EQ(f.run(f.store->list_identities(kAuth)), (std::vector<std::string>{"u1", "u2"}));
    auto t = f.run(f.store->load_user_token_checked("example.com", kAuth, "u2"));
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, "tok2");
    std::filesystem::remove(f.map_file());
    EXPECT_TRUE(f.run(f.store->list_identities(kAuth)).empty());
}

TEST(Identities, ANewKeyEmptiesTheMapFirst) {
    StoreFixture f(fallback_env());
    ASSERT_TRUE(f.run(f.store->store_user_token({}, kAuth, "u1", "tok1", std::nullopt)));
    // The key is lost (its file removed by hand): the next process makes a
    // new one, and the tokens sealed under the old one go with the map.
    std::filesystem::remove(f.key_file());
    auto other = f.peer();
    ASSERT_TRUE(f.run(other->get_key()));
    EXPECT_EQ(file_text(f.map_file()), "remotes = []\n");
}

}  // namespace
