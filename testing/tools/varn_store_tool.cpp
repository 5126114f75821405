// Store tool of the crash tests, built from the storage library:
//   put-loop <root> <seed> <ack-file> [--one-group] [--limit N] [--every K]
//       puts fragments from the acknowledged count on; after every K puts a
//       durable flush, then the new count is appended to the ack file
//   check <root> <seed> <ack-file> [--one-group]
//       every acknowledged fragment must read back byte for byte
//   dump <root>        levels and entry counts of the groups
//   verify <root>      every entry with a payload reads back
//   hold-lock <root>   opens the store, prints "locked", waits for stdin EOF
//   compact <root> <seed> <ack-file>
//       obliterates every odd acknowledged fragment, flushes, then runs
//       compaction steps (from the resume point) to the end of the run and
//       prints "pack <total pack bytes>"
//   check ... --even-only   checks only the even fragments
//   cas-loop <root> <ack-file> [--keys K] [--grow G] [--rounds R] [--entry-limit N]
//       mutable store: round r moves every key (K + r*G of them, all in
//       group 0) to value r by compare-and-swap, flushes durably, then
//       appends r to the ack file
//   cas-check <root> <ack-file> [--keys K] [--grow G]
//       after the last acknowledged round A, every key of round A holds A or
//       A+1 (never older), and no other key holds anything but A+1
//   hold-mutable-lock <root>   as hold-lock, for the mutable store
// VARN_STORE_FAILPOINT stops the process at a named point (see the harness).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "varn_storage/local/immutable_store.hpp"
#include "varn_storage/local/mutable_store.hpp"
#include "varn_storage/local/store_maintenance.hpp"
#include "varn_testing/fixtures.hpp"
#include "varn_testing/store_harness.hpp"

using namespace varn_storage::local;
using varn_testing::tool_fragment;

namespace {

std::shared_ptr<LocalImmutableStore> open_store(const std::string& root) {
    ImmutableStoreOptions o;
    o.root = root;
    o.bucket_entry_limit = 8;  // small: groups fan out and commit often
    o.delayed_write_back = false;
    auto s = LocalImmutableStore::open(std::move(o));
    if (!s) {
        std::fprintf(stderr, "open failed: %s\n", s.error().to_string().c_str());
        std::exit(2);
    }
    return std::move(*s);
}

bool has_flag(int argc, char** argv, const char* flag) {
    for (int i = 0; i < argc; ++i)
        if (std::strcmp(argv[i], flag) == 0) return true;
    return false;
}
uint64_t flag_value(int argc, char** argv, const char* flag, uint64_t def) {
    for (int i = 0; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], flag) == 0) return std::strtoull(argv[i + 1], nullptr, 10);
    return def;
}

int put_loop(int argc, char** argv) {
    const std::string root = argv[2];
    const uint64_t seed = std::strtoull(argv[3], nullptr, 10);
    const std::string ack = argv[4];
    const bool one_group = has_flag(argc, argv, "--one-group");
    const uint64_t limit = flag_value(argc, argv, "--limit", UINT64_MAX);
    const uint64_t every = flag_value(argc, argv, "--every", 16);
    auto store = open_store(root);
    uint64_t i = varn_testing::read_ack(ack);
    int ack_fd = ::open(ack.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    while (i < limit) {
        for (uint64_t k = 0; k < every && i < limit; ++k, ++i) {
            auto f = tool_fragment(seed, i, one_group);
            Fragment h{0, static_cast<uint32_t>(f.payload.size()), f.payload.size()};
            auto r = store->put(f.partition, f.address, h, varn_base::Bytes::copy_of(f.payload), false);
            if (!r) {
                std::fprintf(stderr, "put %llu failed: %s\n", (unsigned long long)i, r.error().to_string().c_str());
                return 3;
            }
        }
        if (auto r = store->flush(true); !r) {
            std::fprintf(stderr, "flush failed: %s\n", r.error().to_string().c_str());
            return 4;
        }
        std::string line = std::to_string(i) + "\n";
        if (::write(ack_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 5;
    }
    return 0;
}

int check(int argc, char** argv) {
    const uint64_t seed = std::strtoull(argv[3], nullptr, 10);
    const bool one_group = has_flag(argc, argv, "--one-group");
    auto store = open_store(argv[2]);
    const uint64_t acked = varn_testing::read_ack(argv[4]);
    const bool even_only = has_flag(argc, argv, "--even-only");
    for (uint64_t i = 0; i < acked; ++i) {
        if (even_only && i % 2) continue;
        auto f = tool_fragment(seed, i, one_group);
        auto r = store->get(f.partition, f.address, MatchFull);
        if (!r || r->second.to_vector() != f.payload) {
            std::fprintf(stderr, "fragment %llu lost: %s\n", (unsigned long long)i,
                         r ? "bytes differ" : r.error().to_string().c_str());
            return 1;
        }
    }
    std::printf("ok %llu\n", (unsigned long long)acked);
    return 0;
}

int dump(char** argv) {
    auto store = open_store(argv[2]);
    (void)store->load_all();
    for (uint32_t g = 0; g < 256; ++g) {
        auto& group = store->group(g);
        uint64_t n = 0;
        for (uint32_t b = 0; b < 256; ++b)
            if (auto* c = group.existing(b)) n += c->bucket.len();
        if (n) std::printf("group %02x level %llu entries %llu\n", g, (unsigned long long)group.level.load(), (unsigned long long)n);
    }
    std::printf("entries %llu\n", (unsigned long long)store->entry_count());
    return 0;
}

int verify(char** argv) {
    auto store = open_store(argv[2]);
    if (auto r = store->load_all(); !r) {
        std::fprintf(stderr, "load failed: %s\n", r.error().to_string().c_str());
        return 1;
    }
    uint64_t bad = 0, n = 0;
    for (uint32_t g = 0; g < 256; ++g) {
        auto& group = store->group(g);
        for (uint32_t b = 0; b < 256; ++b) {
            auto* c = group.existing(b);
            if (!c) continue;
            for (const auto& e : c->bucket.entries) {
                ImmutableData d = data_of(e);
                if (d.pack_file == 0) continue;
                ++n;
                auto bytes = store->read_payload(g, d);
                if (!bytes || bytes->size() != d.size_payload) ++bad;
            }
        }
    }
    std::printf("payloads %llu unreadable %llu\n", (unsigned long long)n, (unsigned long long)bad);
    return bad ? 1 : 0;
}

int hold_lock(char** argv) {
    auto store = open_store(argv[2]);
    std::printf("locked\n");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}

int compact(char** argv) {
    const uint64_t seed = std::strtoull(argv[3], nullptr, 10);
    auto store = open_store(argv[2]);
    const uint64_t acked = varn_testing::read_ack(argv[4]);
    for (uint64_t i = 1; i < acked; i += 2) {
        auto f = tool_fragment(seed, i, false);
        ObliterateCounters n;
        (void)store->obliterate(f.partition, f.address, n);
    }
    if (auto r = store->flush(true); !r) {
        std::fprintf(stderr, "flush failed: %s\n", r.error().to_string().c_str());
        return 4;
    }
    std::optional<uint64_t> at = compaction_resume_point(*store);
    do {
        auto r = compaction_step(*store, 1, at);
        if (!r) {
            std::fprintf(stderr, "compaction failed: %s\n", r.error().to_string().c_str());
            return 6;
        }
        at = *r;
    } while (at);
    std::printf("pack %llu\n", (unsigned long long)store->total_pack_size());
    return 0;
}

std::shared_ptr<LocalMutableStore> open_mutable(const std::string& root, uint64_t entry_limit) {
    MutableStoreOptions o;
    o.root = root;
    o.entry_limit = entry_limit;
    auto s = LocalMutableStore::open(std::move(o));
    if (!s) {
        std::fprintf(stderr, "open failed: %s\n", s.error().to_string().c_str());
        std::exit(2);
    }
    return std::move(*s);
}

int cas_loop(int argc, char** argv) {
    const std::string ack = argv[3];
    const uint64_t keys = flag_value(argc, argv, "--keys", 64);
    const uint64_t grow = flag_value(argc, argv, "--grow", 0);
    const uint64_t rounds = flag_value(argc, argv, "--rounds", UINT64_MAX);
    auto store = open_mutable(argv[2], flag_value(argc, argv, "--entry-limit", 1000));
    const uint64_t start = varn_testing::read_ack(ack);
    int ack_fd = ::open(ack.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    for (uint64_t r = start + 1; r <= rounds; ++r) {
        const uint64_t n = keys + r * grow;
        for (uint64_t i = 0; i < n; ++i) {
            const auto k = varn_testing::tool_mutable_key(i);
            MutableValue cur{};
            if (auto l = store->load({}, k, 1)) cur = *l;
            auto prev = store->compare_and_swap({}, k, 1, cur, varn_testing::tool_mutable_value(r, i));
            if (!prev || *prev != cur) {
                std::fprintf(stderr, "swap of key %llu failed\n", (unsigned long long)i);
                return 3;
            }
        }
        if (auto f = store->flush(true); !f) {
            std::fprintf(stderr, "flush failed: %s\n", f.error().to_string().c_str());
            return 4;
        }
        std::string line = std::to_string(r) + "\n";
        if (::write(ack_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 5;
    }
    return 0;
}

int cas_check(int argc, char** argv) {
    const uint64_t keys = flag_value(argc, argv, "--keys", 64);
    const uint64_t grow = flag_value(argc, argv, "--grow", 0);
    auto store = open_mutable(argv[2], 1000);
    const uint64_t acked = varn_testing::read_ack(argv[3]);
    const uint64_t known = acked ? keys + acked * grow : 0;
    for (uint64_t i = 0; i < keys + (acked + 1) * grow || i < keys; ++i) {
        auto l = store->load({}, varn_testing::tool_mutable_key(i), 1);
        const bool ok = l ? (*l == varn_testing::tool_mutable_value(acked + 1, i) ||
                             (i < known && *l == varn_testing::tool_mutable_value(acked, i)))
                          : i >= known;
        if (!ok) {
            std::fprintf(stderr, "key %llu: %s after round %llu\n", (unsigned long long)i,
                         l ? "older or foreign value" : "lost", (unsigned long long)acked);
            return 1;
        }
    }
    std::printf("ok %llu\n", (unsigned long long)acked);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    varn_testing::install_failpoint_from(varn_testing::process_env());
    if (argc < 3) {
        std::fprintf(stderr, "usage: varn_store_tool put-loop|check|dump|verify|hold-lock <root> ...\n");
        return 64;
    }
    std::string cmd = argv[1];
    if (cmd == "put-loop" && argc >= 5) return put_loop(argc, argv);
    if (cmd == "check" && argc >= 5) return check(argc, argv);
    if (cmd == "dump") return dump(argv);
    if (cmd == "verify") return verify(argv);
    if (cmd == "hold-lock") return hold_lock(argv);
    if (cmd == "compact" && argc >= 5) return compact(argv);
    if (cmd == "cas-loop" && argc >= 4) return cas_loop(argc, argv);
    if (cmd == "cas-check" && argc >= 4) return cas_check(argc, argv);
    if (cmd == "hold-mutable-lock") {
        auto store = open_mutable(argv[2], 1000);
        std::printf("locked\n");
        std::fflush(stdout);
        char c;
        while (::read(0, &c, 1) > 0) {
        }
        return 0;
    }
    std::fprintf(stderr, "unknown command\n");
    return 64;
}
