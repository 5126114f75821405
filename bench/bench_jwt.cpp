// Reading the claims of tokens with many claims (a hostile or bloated
// token must not cost time growing with the square of its claims).
#include <benchmark/benchmark.h>

#include <string>

#include "varn_base/base64.hpp"
#include "varn_credential/jwt.hpp"

static std::string token_with_claims(int64_t claims) {
    std::string payload = R"({"exp":1,"iss":"a","sub":"b","name":"c","aud":"d")";
    for (int64_t i = 0; i < claims; ++i) payload += ",\"k" + std::to_string(i) + "\":0";
    payload += "}";
    auto part = [](const std::string& s) { return varn_base::base64::encode_url(varn_base::base64::as_bytes(s)); };
    return part(R"({"alg":"HS256"})") + "." + part(payload) + ".sig";
}

static void BM_DecodeClaims(benchmark::State& state) {
    const std::string token = token_with_claims(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(varn_credential::jwt::decode_claims(token));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DecodeClaims)->Arg(100)->Arg(6000)->Arg(60000)->Complexity();

BENCHMARK_MAIN();
