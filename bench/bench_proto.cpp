// The proto3 codec beside the protoc-generated classes on the same bytes:
// a 256 KiB GetResponse (and a memcpy of its payload), a 10,000-item
// RevisionListResponse, and the encoding of a 1,365-address QueryRequest.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "varn/revision.pb.h"
#include "varn/storage.pb.h"
#include "varn_proto/grpc/revision.hpp"
#include "varn_proto/grpc/storage.hpp"

namespace {

std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

varn_base::Bytes as_bytes(const std::string& s) {
    return varn_base::Bytes::copy_of({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

std::string get_response_body() {
    varn::storage::v1::GetResponse pb;
    pb.mutable_address()->set_hash(random_bytes(32, 1));
    pb.mutable_address()->set_context(random_bytes(16, 2));
    pb.mutable_fragment()->set_flags(2);
    pb.mutable_fragment()->set_size_payload(256 * 1024);
    pb.mutable_fragment()->set_size_content(300 * 1024);
    pb.set_payload(random_bytes(256 * 1024, 3));
    return pb.SerializeAsString();
}

std::string revision_list_body() {
    varn::revision::v1::RevisionListResponse pb;
    for (int i = 0; i < 10'000; ++i) {
        auto* item = pb.add_items();
        item->set_number(static_cast<uint64_t>(i) + 1);
        item->set_signature(random_bytes(32, static_cast<uint32_t>(i)));
        item->set_metadata(random_bytes(32, static_cast<uint32_t>(i) + 7));
        item->set_state(random_bytes(48, static_cast<uint32_t>(i) + 11));
    }
    pb.set_signature_forward(random_bytes(32, 99));
    return pb.SerializeAsString();
}

void BM_GetResponse256K_Memcpy(benchmark::State& state) {
    const std::string body = get_response_body();
    std::vector<char> out(256 * 1024);
    for (auto _ : state) {
        std::memcpy(out.data(), body.data() + body.size() - out.size(), out.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_GetResponse256K_Memcpy);

void BM_GetResponse256K_Ours(benchmark::State& state) {
    const varn_base::Bytes body = as_bytes(get_response_body());
    for (auto _ : state) {
        auto r = varn_proto::decode<varn_proto::storage::GetResponse>(body);
        benchmark::DoNotOptimize(r->payload.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_GetResponse256K_Ours);

void BM_GetResponse256K_Protoc(benchmark::State& state) {
    const std::string body = get_response_body();
    for (auto _ : state) {
        varn::storage::v1::GetResponse pb;
        pb.ParseFromString(body);
        benchmark::DoNotOptimize(pb.payload().data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_GetResponse256K_Protoc);

void BM_RevisionList10K_Ours(benchmark::State& state) {
    const varn_base::Bytes body = as_bytes(revision_list_body());
    for (auto _ : state) {
        auto r = varn_proto::decode<varn_proto::revision::RevisionListResponse>(body);
        benchmark::DoNotOptimize(r->items.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 10'000));
}
BENCHMARK(BM_RevisionList10K_Ours);

void BM_RevisionList10K_Protoc(benchmark::State& state) {
    const std::string body = revision_list_body();
    for (auto _ : state) {
        varn::revision::v1::RevisionListResponse pb;
        pb.ParseFromString(body);
        benchmark::DoNotOptimize(pb.items_size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 10'000));
}
BENCHMARK(BM_RevisionList10K_Protoc);

constexpr int kQueryAddresses = 1365;

void BM_QueryRequest1365_Ours(benchmark::State& state) {
    varn_proto::storage::QueryRequest query;
    for (int i = 0; i < kQueryAddresses; ++i) {
        varn_base::Address a;
        a.hash.bytes[0] = static_cast<uint8_t>(i);
        a.hash.bytes[1] = static_cast<uint8_t>(i >> 8);
        a.context.bytes[0] = 1;
        query.addresses.push_back(varn_proto::to_wire(a));
    }
    for (auto _ : state) {
        auto bytes = varn_proto::encode(query);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kQueryAddresses));
}
BENCHMARK(BM_QueryRequest1365_Ours);

void BM_QueryRequest1365_Protoc(benchmark::State& state) {
    varn::storage::v1::QueryRequest query;
    for (int i = 0; i < kQueryAddresses; ++i) {
        std::string hash(32, '\0');
        hash[0] = static_cast<char>(i);
        hash[1] = static_cast<char>(i >> 8);
        std::string context(16, '\0');
        context[0] = 1;
        auto* a = query.add_addresses();
        a->set_hash(hash);
        a->set_context(context);
    }
    for (auto _ : state) {
        std::string bytes = query.SerializeAsString();
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kQueryAddresses));
}
BENCHMARK(BM_QueryRequest1365_Protoc);

}  // namespace

BENCHMARK_MAIN();
