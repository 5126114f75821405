// A full walk of a large state: every node reported as added, into a
// collecting sink and into a bounded channel drained by a consumer task,
// beside a flat scan of the same node records. Run at 100,000 and 1,000,000
// nodes: the time per node should stay flat (a quadratic step would show as
// a rising per-node time).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <thread>

#include "varn_base/channel.hpp"
#include "varn_base/runtime.hpp"
#include "varn_revision/name_hash.hpp"
#include "varn_revision/state/walk.hpp"

using namespace varn_revision;
using varn_base::Address;

namespace {

// `nodes` nodes allocated into an empty state: directories of 999 files.
struct Fixture {
    state::RepositoryHandle repo;
    state::StateHandle s;
    size_t nodes = 0;
    explicit Fixture(size_t total) {
        auto r = std::make_shared<state::StateRepository>();
        r->reader = [](const Address& a, uint64_t) -> std::expected<std::vector<uint8_t>, StoreError> {
            return varn_error_set::fail(varn_error_set::kind::AddressNotFound{a});
        };
        repo = r;
        s = state::State::empty();
        for (size_t d = 0; nodes < total; ++d) {
            const std::string dir = "dir" + std::to_string(d);
            node::Node rec;
            rec.name_hash = node_name_hash(dir);
            const uint32_t id = *s->allocate_node(repo->reader, 0, dir, rec);
            ++nodes;
            for (int f = 0; f < 999 && nodes < total; ++f, ++nodes) {
                const std::string file = "file" + std::to_string(f) + ".bin";
                node::Node fr;
                fr.flags = 0x1;
                fr.name_hash = node_name_hash(file);
                (void)s->allocate_node(repo->reader, id, file, fr);
            }
        }
    }
};

const Fixture& fixture(size_t nodes) {
    static std::map<size_t, std::unique_ptr<Fixture>> made;
    auto& f = made[nodes];
    if (!f) f = std::make_unique<Fixture>(nodes);
    return *f;
}

state::WalkRequest whole_tree(const Fixture& f) {
    const state::StateCursor root{f.repo, f.s, {}, 0, 0};
    return {std::nullopt, root, root, util::RepoPath::root(), 0, state::FileAction::Add};
}

void BM_WalkIntoList(benchmark::State& bs) {
    const Fixture& f = fixture(size_t(bs.range(0)));
    size_t reported = 0;
    for (auto _ : bs) {
        std::vector<state::StateChange> list;
        auto sink = state::ChangeSink::collect(list);
        benchmark::DoNotOptimize(state::State::walk_entries(whole_tree(f), sink));
        reported = list.size();
    }
    bs.SetItemsProcessed(int64_t(bs.iterations()) * int64_t(reported));
    bs.counters["nodes"] = double(reported);
}
BENCHMARK(BM_WalkIntoList)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

using Item = std::expected<state::StateChange, EngineError>;

varn_base::Task<size_t> drain(varn_base::sync::mpsc::Receiver<Item> rx) {
    size_t n = 0;
    for (;;) {
        auto item = co_await rx.recv();
        if (!item) break;
        ++n;
    }
    co_return n;
}

// The walk in the benchmark thread, sending into a 256-slot channel that a
// task on the runtime drains.
void BM_WalkIntoChannel(benchmark::State& bs) {
    const Fixture& f = fixture(size_t(bs.range(0)));
    varn_base::runtime::OwnedRuntime rt(varn_base::runtime::RuntimeOptions{.workers = 2});
    size_t drained = 0;
    for (auto _ : bs) {
        auto [tx, rx] = varn_base::sync::mpsc::channel<Item>(256);
        auto consumer = varn_base::runtime::spawn_on(*rt.handle(), drain(std::move(rx)), std::nullopt);
        {
            auto sender = std::move(tx);
            auto sink = state::ChangeSink::consumer([&sender](state::StateChange&& c) -> std::expected<void, EngineError> {
                Item item(std::move(c));
                for (;;) {
                    auto sent = sender.try_send(std::move(item));
                    if (sent) return {};
                    if (sent.error().kind == decltype(sent.error().kind)::Closed)
                        return std::unexpected(state::ChangeSink::receiver_dropped());
                    item = std::move(sent.error().value);
                    std::this_thread::yield();
                }
            });
            benchmark::DoNotOptimize(state::State::walk_entries(whole_tree(f), sink));
        }
        drained = *std::move(consumer).wait();
    }
    bs.SetItemsProcessed(int64_t(bs.iterations()) * int64_t(drained));
    bs.counters["nodes"] = double(drained);
}
BENCHMARK(BM_WalkIntoChannel)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: every record of every block copied out once, no tree order.
void BM_FlatRecordScan(benchmark::State& bs) {
    const Fixture& f = fixture(size_t(bs.range(0)));
    size_t seen = 0;
    for (auto _ : bs) {
        seen = 0;
        uint64_t sum = 0;
        for (uint64_t b = 0; b < f.s->block_count(); ++b) {
            auto block = *f.s->node_block(f.repo->reader, b);
            const uint32_t used = block->data().used();
            for (uint32_t slot = 0; slot < used; ++slot) {
                sum += block->get_node(slot).name_hash;
                ++seen;
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    bs.SetItemsProcessed(int64_t(bs.iterations()) * int64_t(seen));
}
BENCHMARK(BM_FlatRecordScan)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
