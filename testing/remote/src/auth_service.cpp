// The test remote's auth API: browser sign-ins approved by the test,
// refresh with rotation, outside-token and resource-token exchanges, user
// look-ups. Tokens are HS256 JWTs under a key made at install.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "kavolin_wyv/auth.pb.h"
#include "services_state.hpp"

namespace varn_testing {

namespace remote_detail {
namespace {

namespace pb = kavolin_wyv;

constexpr int kPermissionDenied = 7;
constexpr int kUnavailable = 14;

std::string base64url(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

std::string hmac(const std::string& key, std::string_view data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), mac, &len);
    return std::string(reinterpret_cast<char*>(mac), len);
}

std::string random_hex(size_t bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

int64_t wall(const RemoteServices::State& st) { return st.wall_seconds ? st.wall_seconds() : now_ms() / 1000; }

// The user id of a bearer token this remote signed and that has not expired.
std::optional<std::string> verified_subject(const RemoteServices::State& st, const ServerCall& call) {
    auto auth = call.header("authorization");
    if (!auth || !auth->starts_with("Bearer ")) return std::nullopt;
    std::string token = auth->substr(7);
    size_t last = token.rfind('.');
    if (last == std::string::npos || base64url(hmac(st.auth_key, token.substr(0, last))) != token.substr(last + 1))
        return std::nullopt;
    auto claims = nlohmann::json::parse(bearer_payload(call).value_or(""), nullptr, false);
    if (!claims.is_object() || !claims.contains("exp") || !claims["exp"].is_number_integer() ||
        claims["exp"].get<int64_t>() <= wall(st))
        return std::nullopt;
    return bearer_subject(call);
}

pb::UserToken user_token(RemoteServices::State& st, const std::string& user_id, bool with_refresh) {
    pb::UserToken t;
    t.set_user_token(sign_token(st, user_id));
    t.set_expires_at(wall(st) + st.token_lifetime);
    t.set_user_id(user_id);
    auto u = st.users.find(user_id);
    t.set_user_name(u == st.users.end() ? user_id : u->second.name);
    if (with_refresh) {
        std::string refresh = "refresh-" + random_hex(16);
        st.refresh_tokens[refresh] = user_id;
        t.set_refresh_token(refresh);
    }
    return t;
}

template <class M>
UnaryReply ok(const M& m) {
    return {{}, m.SerializeAsString()};
}

}  // namespace

std::string sign_token(const RemoteServices::State& st, const std::string& user_id,
                       const std::vector<std::string>& resources) {
    int64_t now = wall(st);
    nlohmann::json claims = {{"iss", "varn-test-remote"}, {"sub", user_id}, {"iat", now},
                             {"nbf", now},                {"exp", now + st.token_lifetime}};
    auto u = st.users.find(user_id);
    if (u != st.users.end()) {
        claims["name"] = u->second.display;
        claims["preferred_username"] = u->second.name;
    }
    if (!resources.empty()) claims["aud"] = resources;
    std::string signing = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(claims.dump());
    return signing + "." + base64url(hmac(st.auth_key, signing));
}

void install_auth(TestRemote& remote, const std::shared_ptr<RemoteServices::State>& st) {
    {
        std::lock_guard lk(st->mu);
        st->auth_key = random_hex(32);
    }
    const std::string a = "/kavolin_wyv.WyvAuthApi/";
    auto tls_only = [](const ServerCall& call) { return !call.tls(); };
    const UnaryReply plain{{kUnavailable, "the auth API is served over TLS only"}, ""};

    remote.handle_unary(a + "StartAuthSession", [st, tls_only, plain](const ServerCall& call, std::string_view bytes) {
        if (tls_only(call)) return plain;
        pb::StartAuthSessionRequest q;
        if (!parse(q, bytes) || q.session_secret().empty()) return UnaryReply{{kInvalidArgument, "no secret"}, ""};
        std::lock_guard lk(st->mu);
        std::string code = random_hex(8);
        st->sign_ins.push_back({code, q.session_secret(), ""});
        pb::StartAuthSessionResponse r;
        r.set_session_code(code);
        r.set_login_url("https://localhost/sign-in?code=" + code);
        return ok(r);
    });
    remote.handle_unary(a + "GetAuthSession", [st, tls_only, plain](const ServerCall& call, std::string_view bytes) {
        if (tls_only(call)) return plain;
        pb::GetAuthSessionRequest q;
        if (!parse(q, bytes)) return UnaryReply{{kInvalidArgument, "bad request"}, ""};
        std::lock_guard lk(st->mu);
        for (auto it = st->sign_ins.begin(); it != st->sign_ins.end(); ++it) {
            if (it->code != q.session_code()) continue;
            if (it->secret != q.session_secret()) return UnaryReply{{kPermissionDenied, "wrong secret"}, ""};
            pb::GetAuthSessionResponse r;
            if (!it->user_id.empty()) {
                *r.mutable_user_token() = user_token(*st, it->user_id, true);
                st->sign_ins.erase(it);  // a sign-in completes once
            }
            return ok(r);
        }
        return UnaryReply{{kNotFound, "no such sign-in"}, ""};
    });
    // The bearer is a refresh token; using it retires it.
    remote.handle_unary(a + "RefreshAuthSession", [st, tls_only, plain](const ServerCall& call, std::string_view) {
        if (tls_only(call)) return plain;
        auto auth = call.header("authorization");
        std::lock_guard lk(st->mu);
        auto it = auth && auth->starts_with("Bearer ") ? st->refresh_tokens.find(auth->substr(7))
                                                       : st->refresh_tokens.end();
        if (it == st->refresh_tokens.end()) return UnaryReply{{kUnauthenticated, "refresh token not valid"}, ""};
        std::string user = it->second;
        st->refresh_tokens.erase(it);
        pb::RefreshAuthSessionResponse r;
        *r.mutable_user_token() = user_token(*st, user, true);
        return ok(r);
    });
    remote.handle_unary(a + "ExchangeExternalTokenForUserToken",
                        [st, tls_only, plain](const ServerCall& call, std::string_view bytes) {
                            if (tls_only(call)) return plain;
                            pb::ExchangeExternalTokenForUserTokenRequest q;
                            if (!parse(q, bytes)) return UnaryReply{{kInvalidArgument, "bad request"}, ""};
                            std::lock_guard lk(st->mu);
                            auto it = st->external_tokens.find(q.token());
                            if (it == st->external_tokens.end())
                                return UnaryReply{{kUnauthenticated, "token not accepted"}, ""};
                            pb::ExchangeExternalTokenForUserTokenResponse r;
                            *r.mutable_user_token() = user_token(*st, it->second, true);
                            return ok(r);
                        });
    remote.handle_unary(a + "ExchangeUserTokenForMultiresourceToken",
                        [st, tls_only, plain](const ServerCall& call, std::string_view bytes) {
                            if (tls_only(call)) return plain;
                            pb::ExchangeUserTokenForMultiresourceTokenRequest q;
                            if (!parse(q, bytes)) return UnaryReply{{kInvalidArgument, "bad request"}, ""};
                            std::lock_guard lk(st->mu);
                            auto user = verified_subject(*st, call);
                            if (!user) return UnaryReply{{kUnauthenticated, "user token not valid"}, ""};
                            pb::ExchangeUserTokenForMultiresourceTokenResponse r;
                            std::vector<std::string> resources(q.resources().begin(), q.resources().end());
                            r.mutable_token()->set_user_token(sign_token(*st, *user, resources));
                            r.mutable_token()->set_expires_at(wall(*st) + st->token_lifetime);
                            r.mutable_token()->set_user_id(*user);
                            return ok(r);
                        });
    remote.handle_unary(a + "GetUserInfo", [st, tls_only, plain](const ServerCall& call, std::string_view bytes) {
        if (tls_only(call)) return plain;
        pb::GetUserInfoRequest q;
        if (!parse(q, bytes)) return UnaryReply{{kInvalidArgument, "bad request"}, ""};
        std::lock_guard lk(st->mu);
        if (!verified_subject(*st, call)) return UnaryReply{{kUnauthenticated, "token not valid"}, ""};
        pb::GetUserInfoResponse r;
        for (const auto& id : q.user_ids()) {
            auto u = st->users.find(id);
            if (u == st->users.end()) continue;
            auto* info = r.add_user_info();
            info->set_user_id(id);
            info->set_display_name(u->second.display);
        }
        return ok(r);
    });
    remote.handle_unary(a + "GetUserId", [st, tls_only, plain](const ServerCall& call, std::string_view bytes) {
        if (tls_only(call)) return plain;
        pb::GetUserIdRequest q;
        if (!parse(q, bytes)) return UnaryReply{{kInvalidArgument, "bad request"}, ""};
        std::lock_guard lk(st->mu);
        if (!verified_subject(*st, call)) return UnaryReply{{kUnauthenticated, "token not valid"}, ""};
        for (const auto& [id, u] : st->users) {
            if (u.name != q.user_name()) continue;
            pb::GetUserIdResponse r;
            r.mutable_user_info()->set_user_id(id);
            r.mutable_user_info()->set_display_name(u.display);
            return ok(r);
        }
        return UnaryReply{{kNotFound, "no such user"}, ""};
    });
}

}  // namespace remote_detail

void RemoteServices::add_user(const std::string& user_id, const std::string& user_name,
                              const std::string& display_name) {
    std::lock_guard lk(st_->mu);
    st_->users[user_id] = {user_name, display_name};
}

std::vector<std::string> RemoteServices::sign_in_codes() const {
    std::lock_guard lk(st_->mu);
    std::vector<std::string> out;
    for (const auto& s : st_->sign_ins) out.push_back(s.code);
    return out;
}

bool RemoteServices::approve_sign_in(const std::string& session_code, const std::string& user_id) {
    std::lock_guard lk(st_->mu);
    for (auto& s : st_->sign_ins) {
        if (s.code != session_code) continue;
        s.user_id = user_id;
        return true;
    }
    return false;
}

void RemoteServices::accept_external_token(const std::string& token, const std::string& user_id) {
    std::lock_guard lk(st_->mu);
    st_->external_tokens[token] = user_id;
}

std::string RemoteServices::issue_user_token(const std::string& user_id) const {
    std::lock_guard lk(st_->mu);
    return remote_detail::sign_token(*st_, user_id);
}

const std::string& RemoteServices::auth_key() const { return st_->auth_key; }

void RemoteServices::set_wall_clock(std::function<int64_t()> seconds) {
    std::lock_guard lk(st_->mu);
    st_->wall_seconds = std::move(seconds);
}

void RemoteServices::set_token_lifetime(int64_t seconds) {
    std::lock_guard lk(st_->mu);
    st_->token_lifetime = seconds;
}

}  // namespace varn_testing
