// The child program of the multi-process authorization test: runs
// `count` authorizations of one identity against an auth API whose
// RefreshAuthSession appends a line to <calls file> and hands out a fresh
// token; prints the user token each authorization ended with.
//
//   authorize <folder> <auth url> <identity> <count> <calls file>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <fmt/core.h>

#include "varn_base/runtime.hpp"
#include "varn_testing/fake_auth_api.hpp"
#include "varn_testing/fixtures.hpp"
#include "varn_transport/auth/exchange.hpp"

using namespace varn_transport::auth;

namespace {

class CountingApi final : public AuthProvider {
public:
    explicit CountingApi(std::string calls_file) : calls_file_(std::move(calls_file)) {}
    varn_base::Task<std::expected<UserToken, varn_transport::TransportError>> refresh_auth_session(
        std::string, std::string refresh_token) override {
        int fd = ::open(calls_file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        std::string line = fmt::format("{} {}\n", ::getpid(), refresh_token);
        if (fd >= 0) {
            (void)!::write(fd, line.data(), line.size());
            ::close(fd);
        }
        uint64_t exp = static_cast<uint64_t>(std::time(nullptr)) + 7200;
        UserToken t;
        t.user_token = varn_testing::make_jwt("u1", exp, "auth.example.com", "example.com", "refreshed");
        t.user_id = "u1";
        t.refresh_token = "refresh-2";
        co_return t;
    }
    varn_base::Task<std::expected<std::string, varn_transport::TransportError>> exchange_user_token_for_repository(
        std::string, std::string, RepositoryId) override {
        co_return std::string();
    }
    varn_base::Task<std::expected<std::optional<UserInfo>, varn_transport::TransportError>> get_user_id(
        std::string, std::string, RepositoryId, std::string) override {
        co_return std::nullopt;
    }

private:
    std::string calls_file_;
};

varn_base::Task<int> run(char** argv) {
    varn_credential::TokenStoreOptions o;
    o.env = varn_testing::env_of({{"VARN_AUTH_PATH", argv[2]}, {"VARN_AUTH_STORE", "fallback"}});
    varn_credential::TokenStore store(std::move(o));
    auto api = std::make_shared<CountingApi>(argv[6]);
    ExchangeOptions e;
    e.store = &store;
    e.endpoint_for_url = [api](std::string_view) -> std::expected<std::shared_ptr<AuthProvider>, varn_transport::TransportError> {
        return api;
    };
    Exchange exchange(std::move(e));
    int count = std::stoi(argv[5]);
    for (int i = 0; i < count; ++i) {
        auto r = co_await exchange.authorize_repository({}, argv[3], "repo.example.com", argv[4]);
        fmt::print("{}\n", r.user_token);
    }
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7 || std::string(argv[1]) != "authorize") return 2;
    int rc = varn_base::runtime::block_on(run(argv));
    std::fflush(stdout);
    return rc;
}
