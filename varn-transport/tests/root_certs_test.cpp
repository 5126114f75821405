// Root certificates: which source is read, what counts, and the failure when
// nothing usable is found.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "varn_testing/fixtures.hpp"
#include "varn_testing/remote/certs.hpp"
#include "varn_transport/root_certs.hpp"

using varn_transport::tls::load_native_certificates;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

class RootCerts : public ::testing::Test {
protected:
    varn_testing::TempDir tmp;
    std::string a = varn_testing::certs::make_authority("a").cert_pem;
    std::string b = varn_testing::certs::make_authority("b").cert_pem;
    std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    fs::path missing() const { return tmp.path() / "missing.pem"; }
};

TEST_F(RootCerts, SourcesInOrderOfPrecedence) {
    write(tmp.path() / "file.pem", a + "junk between\n" + broken + b);
    write(tmp.path() / "d1/one.pem", a);
    write(tmp.path() / "d2/two.crt", b);
    write(tmp.path() / "d2/dup.pem", a);  // the same certificate twice counts once
    write(tmp.path() / "d2/readme.txt", "no certificates here");
    write(tmp.path() / "system.crt", b);
    const std::string dirs = (tmp.path() / "d1").string() + ":" + (tmp.path() / "nowhere").string() + ":" +
                             (tmp.path() / "d2").string();

    struct Case {
        std::map<std::string, std::string> env;
        size_t count;
    };
    const std::vector<Case> cases{
        {{{"SSL_CERT_FILE", (tmp.path() / "file.pem").string()}, {"SSL_CERT_DIR", dirs}}, 2},
        {{{"SSL_CERT_DIR", dirs}}, 2},
        {{{"SSL_CERT_DIR", (tmp.path() / "d1").string()}}, 1},
        {{{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", (tmp.path() / "d1").string()}}, 1},  // empty = unset
        {{}, 1},                                                                      // the system bundle
    };
    for (const auto& c : cases) {
        auto got = load_native_certificates(varn_testing::env_of(c.env), tmp.path() / "system.crt");
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_EQ(got->count, c.count);
        EXPECT_EQ(got->pem.find("AAAA"), std::string::npos);
    }
    auto both = load_native_certificates(varn_testing::env_of({{"SSL_CERT_DIR", dirs}}), missing());
    EXPECT_NE(both->pem.find(a), std::string::npos);
    EXPECT_NE(both->pem.find(b), std::string::npos);
}

TEST_F(RootCerts, NothingUsableFails) {
    write(tmp.path() / "broken.pem", broken);
    write(tmp.path() / "empty/x", "");
    const std::vector<std::map<std::string, std::string>> cases{
        {{"SSL_CERT_FILE", missing().string()}, {"SSL_CERT_DIR", (tmp.path() / "empty").string()}},
        {{"SSL_CERT_FILE", (tmp.path() / "broken.pem").string()}},
        {{"SSL_CERT_DIR", (tmp.path() / "empty").string()}},
        {},
    };
    for (const auto& env : cases) {
        auto got = load_native_certificates(varn_testing::env_of(env), missing());
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().to_string(), "failed to load native certificates");
    }
}

}  // namespace
