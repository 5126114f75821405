#include <gtest/gtest.h>

#include <sstream>

#include "credential_fixture.hpp"
#include "varn_base/base64.hpp"
#include "varn_credential/jwt.hpp"
#include "varn_testing/child_process.hpp"

namespace {

using namespace cred_test;
namespace jwt = varn_credential::jwt;
namespace checks = varn_credential::token_checks;

// Tokens minted by the Python JWT library: one per payload (JSON), each
// under its algorithm.
std::vector<std::string> mint(const std::vector<std::pair<std::string, std::string>>& alg_payloads) {
    std::string script = R"(
import sys, json, jwt
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa
keys = {}
def key(alg):
    if alg.startswith('HS'): return 'a-shared-secret-of-enough-length-for-hs512-use-0123456789abcdef'
    if alg.startswith(('RS', 'PS')): return keys.setdefault('rsa', rsa.generate_private_key(public_exponent=65537, key_size=2048))
    if alg == 'ES256': return ec.generate_private_key(ec.SECP256R1())
    if alg == 'ES384': return ec.generate_private_key(ec.SECP384R1())
    if alg == 'EdDSA': return ed25519.Ed25519PrivateKey.generate()
args = sys.argv[1:]
for i in range(0, len(args), 2):
    print(jwt.encode(json.loads(args[i + 1]), key(args[i]), algorithm=args[i]))
)";
    std::vector<std::string> args = {"-c", script};
    for (const auto& [alg, payload] : alg_payloads) {
        args.push_back(alg);
        args.push_back(payload);
    }
    auto [status, out] = varn_testing::run_child("/usr/bin/python3", args);
    EXPECT_TRUE(varn_testing::exited_ok(status)) << out;
    std::vector<std::string> tokens;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) tokens.push_back(line);
    return tokens;
}

std::string b64url(std::string_view s) { return varn_base::base64::encode_url(varn_base::base64::as_bytes(s)); }
std::string hand_made(std::string_view header, std::string_view payload) {
    return b64url(header) + "." + b64url(payload) + ".c2ln";
}

constexpr const char* kFull =
    R"({"iss":"auth.example.com","sub":"user-7","name":"Ada","preferred_username":"ada","is_service_account":true,"exp":1700000000,"aud":["example.com","other.test"],"extra":{"x":[1,2]}})";

TEST(Jwt, ReadsClaimsOfEveryAlgorithm) {
    std::vector<std::pair<std::string, std::string>> in;
    for (const char* alg :
         {"HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256", "ES384", "EdDSA"})
        in.emplace_back(alg, kFull);
    auto tokens = mint(in);
    ASSERT_EQ(tokens.size(), in.size());
    for (size_t i = 0; i < tokens.size(); ++i) {
        auto parsed = jwt::parse_claims(tokens[i]);
        ASSERT_TRUE(parsed) << in[i].first << ": " << parsed.error().message;
        EXPECT_EQ(parsed->first.alg, in[i].first);
        const auto& c = parsed->second;
        EXPECT_EQ(c.iss, "auth.example.com");
        EXPECT_EQ(c.sub, "user-7");
        EXPECT_EQ(c.name, "Ada");
        EXPECT_EQ(c.preferred_username, "ada");
        EXPECT_EQ(c.is_service_account, true);
        EXPECT_EQ(c.exp, 1700000000u);
        EXPECT_EQ(c.aud, (std::vector<std::string>{"example.com", "other.test"}));
        EXPECT_EQ(jwt::claimed_domains(c), (std::vector<std::string>{"auth.example.com", "example.com", "other.test"}));
    }
    // A forged signature reads the same.
    auto forged = tokens[0].substr(0, tokens[0].rfind('.')) + ".Zm9yZ2Vk";
    EXPECT_TRUE(jwt::parse_claims(forged));
    auto info = jwt::decode_claims(tokens[0]);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->exp_ms, 1700000000000u);
    EXPECT_EQ(info->token, tokens[0]);
}

TEST(Jwt, ClaimRulesTable) {
    struct Case {
        const char* payload;
        bool ok;
        const char* error_part;
    };
    const Case cases[] = {
        {R"({"iss":"i","sub":"s","name":"n","exp":5,"aud":"one"})", true, ""},
        {R"({"iss":"i","sub":"s","name":"n","exp":5,"aud":"one","preferred_username":null})", true, ""},
        {R"({"iss":"i","sub":"s","name":"n","aud":"one"})", false, "exp"},
        {R"({"iss":"i","sub":"s","name":"n","exp":1.5,"aud":"one"})", false, "exp"},
        {R"({"iss":"i","sub":"s","name":"n","exp":-1,"aud":"one"})", false, "exp"},
        {R"({"iss":"i","sub":"s","name":"n","exp":"5","aud":"one"})", false, "exp"},
        {R"({"iss":"i","sub":"s","name":"n","exp":1e3,"aud":"one"})", false, "exp"},
        {R"({"iss":"i","sub":"s","name":"n","exp":5})", false, "aud"},
        {R"({"iss":"i","sub":"s","name":"n","exp":5,"aud":[1]})", false, "Audience"},
        {R"({"iss":"i","sub":"s","name":"n","exp":5,"aud":{}})", false, "Audience"},
        {R"({"iss":"i","sub":"s","exp":5,"aud":"one"})", false, "missing field `name`"},
        {R"({"iss":"i","sub":"s","sub":"t","name":"n","exp":5,"aud":"one"})", false, "duplicate field `sub`"},
        // The key named is the first one (in text order) that repeats.
        {R"({"z":1,"iss":"i","a":1,"sub":"s","a":2,"z":2,"name":"n","exp":5,"aud":"one"})", false, "duplicate field `a`"},
        {R"({"iss":"i","sub":"s","name":"n","exp":5,"aud":"one","x":1,"y":2,"x":3})", false, "duplicate field `x`"},
        {R"({"iss":"i","sub":"s","name":"n","exp":5,"aud":"one","is_service_account":"yes"})", false, "is_service_account"},
        {R"({"iss":"i","sub":"s","name":"n","exp":5,"aud":"one"} x)", false, ""},
    };
    for (const auto& c : cases) {
        auto r = jwt::parse_claims(hand_made(R"({"alg":"HS256","typ":"JWT"})", c.payload));
        EXPECT_EQ(r.has_value(), c.ok) << c.payload;
        if (!r && c.error_part[0]) {
            EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << r.error().message;
        }
        if (r) {
            EXPECT_FALSE(r->second.is_service_account.has_value());
        }
    }
    EXPECT_FALSE(jwt::parse_claims(hand_made(R"({"alg":"none"})", R"({"iss":"i","sub":"s","name":"n","exp":5,"aud":"a"})")));
    EXPECT_FALSE(jwt::parse_claims(hand_made(R"({"typ":"JWT"})", R"({"iss":"i","sub":"s","name":"n","exp":5,"aud":"a"})")));
    EXPECT_FALSE(jwt::parse_claims("only.two"));
    EXPECT_FALSE(jwt::parse_claims("a.b.c.d"));
    auto info = jwt::decode_claims(hand_made(R"({"alg":"HS256"})", R"({"iss":"i","sub":"s","name":"n","exp":5,"aud":"a","preferred_username":null})"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->preferred_username, "");
    EXPECT_FALSE(info->is_service_account);
}

TEST(Jwt, RootDomainRule) {
    const std::vector<std::string> roots = {"example.com", ".corp.test"};
    const std::pair<const char*, bool> cases[] = {
        {"example.com", true},  {"a.b.example.com", true}, {"badexample.com", false}, {"Example.com", false},
        {"corp.test", true},    {"x.corp.test", true},     {"xcorp.test", false},     {"", false},
        {"example.com.", false}, {"com", false},
    };
    for (auto [domain, admitted] : cases) EXPECT_EQ(jwt::matches_root_domain(domain, roots), admitted) << domain;
    // Empty entries (and a lone dot) name no domain.
    const std::vector<std::string> empty_roots = {"", "."};
    for (const char* d : {"", "a.", "example.com"}) EXPECT_FALSE(jwt::matches_root_domain(d, empty_roots)) << d;
    EXPECT_FALSE(jwt::matches_root_domain("x", {}));
}

TEST(Jwt, AudienceCheckAndRemoteDomains) {
    LogCapture logs;
    auto tokens = mint({{"HS256", R"({"iss":"https://auth.example.com","sub":"u","name":"n","exp":100,"aud":"example.com"})"}});
    auto parsed = jwt::parse_claims(tokens[0]);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(jwt::check_audience(parsed->second, "repo.example.com"));
    auto refused = jwt::check_audience(parsed->second, "evil.test");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "JWT 'aud' does not specify remote domain 'evil.test'");
    EXPECT_EQ(logs.count(R"(JWT acceptable domains '["https://auth.example.com", "example.com"]' does not contain 'evil.test' - forbidding JWT leak)"),
              1u);

    const std::pair<const char*, const char*> urls[] = {
        {"https://Repo.Example.com:8443/x", "repo.example.com"},
        {"varns://Repo.Example.com/x", "Repo.Example.com"},
        {"https://10.0.0.1:443/", "https://10.0.0.1/"},
        {"grpcs://[::1]:50051/", "grpcs://[::1]:50051/"},
        {"not a url", ""},
    };
    for (auto [url, domain] : urls) EXPECT_EQ(jwt::remote_domain_or_empty(url), domain) << url;
    EXPECT_FALSE(jwt::remote_domain("not a url"));
}

TEST(TokenChecks, ExpiryIdentityAndDomain) {
    auto tokens = mint({
        {"HS256", R"({"iss":"auth.example.com","sub":"u","name":"n","exp":100,"aud":"example.com"})"},
        {"HS256", R"({"iss":"auth.example.com","sub":"other","name":"n","exp":100,"aud":"example.com"})"},
    });
    const std::string& good = tokens[0];
    const std::string& someone_else = tokens[1];
    EXPECT_TRUE(checks::check_token(good, "u", "x.example.com", 99'999));
    EXPECT_FALSE(checks::check_token(good, "u", "x.example.com", 100'000));  // expired at its instant
    EXPECT_FALSE(checks::check_token(someone_else, "u", "x.example.com", 0));
    EXPECT_FALSE(checks::check_token(good, "u", "elsewhere.test", 0));
    EXPECT_FALSE(checks::check_token("not-a-jwt", "u", "x.example.com", 0));

    EXPECT_TRUE(checks::token_not_expired("not-a-jwt", 5));
    EXPECT_TRUE(checks::token_not_expired(good, 99'999));
    EXPECT_FALSE(checks::token_not_expired(good, 100'000));
    EXPECT_TRUE(checks::token_expired(100, 100));
    EXPECT_FALSE(checks::token_expired(100, 99));

    EXPECT_EQ(checks::token_usable_for_remote("user", good, "u", "example.com", 0), good);
    EXPECT_EQ(checks::token_usable_for_remote("opaque-user-token", someone_else, "u", "example.com", 0), "opaque-user-token");
    EXPECT_EQ(checks::token_usable_for_remote(good, "", "u", "example.com", 99'999), good);
    EXPECT_EQ(checks::token_usable_for_remote(good, "", "u", "example.com", 100'000), "");
}

}  // namespace
