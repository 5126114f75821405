#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "varn/execution_context.hpp"
#include "varn_storage/call_context.hpp"
#include "varn_testing/runtime.hpp"

using namespace varn_storage;
using namespace varn_storage::call;
using varn_testing::TestRuntime;

TEST(CallPrelude, GivesACorrelationIdAndAppliesLimits) {
    concurrency::PermitPools pools;
    varn::VarnGlobals g;
    g.file_count_limit = 7;
    g.compress_task_limit = 3;
    auto p = prepare_call(g, pools);
    const auto& id = p.globals.correlation_id;
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    EXPECT_EQ(p.event_correlation_id, id);
    EXPECT_NE(prepare_call(g, pools).globals.correlation_id, id);
    EXPECT_EQ(pools.file_parallel_limit()->available_permits(), 7u);
    EXPECT_EQ(pools.compress_task_limit()->available_permits(), 3u);

    g.correlation_id = std::string("ab\xff", 3);
    auto given = prepare_call(g, pools);
    EXPECT_EQ(given.globals.correlation_id, std::string("ab\xff", 3));
    EXPECT_EQ(given.event_correlation_id, "ab\xEF\xBF\xBD");
}

namespace {
varn_base::Task<std::string> read_slot(std::shared_ptr<TextSlot> s) { co_return co_await text_slot(std::move(s)); }
}  // namespace

TEST(CallPrelude, TextSlotAndInterfaceStrings) {
    TestRuntime t;
    EXPECT_EQ(t.run(read_slot(std::make_shared<TextSlot>())).value(), "");
    EXPECT_EQ(t.run(read_slot(std::make_shared<TextSlot>("label"))).value(), "label");
    auto empty = to_c_string("");
    EXPECT_EQ(empty.length(), 0u);
    EXPECT_EQ(empty.data()[0], '\0');
    auto s = to_c_string(std::string_view("a\0b", 3));
    EXPECT_EQ(s.length(), 3u);
    EXPECT_EQ(s.data()[3], '\0');
    EXPECT_STREQ(display_to_c_string(42).data(), "42");
}

TEST(WorkLimiter, StartsWithAHundredPermitsAndZeroCounters) {
    WorkLimiter w;
    EXPECT_EQ(w.permits->available_permits(), 100u);
    for (auto& c : w.counters) EXPECT_EQ(c.load(), 0u);
}

namespace {
std::vector<std::pair<uint64_t, uint64_t>> g_applied;
void record_limits(uint64_t files, uint64_t compress) { g_applied.emplace_back(files, compress); }
}  // namespace

// Every call context is built one way: the options' limits reach the permit
// pools, an empty correlation id becomes a fresh UUID from the OS random
// source, and the id's UTF-8 form is kept for events.
TEST(CallContext, NewWithAppliesLimitsAndGivesAnId) {
    // The storage layer hands the limits to the process pools.
    auto storage_applier = varn::set_call_limits_applier(&record_limits);
    ASSERT_NE(storage_applier, nullptr);
    g_applied.clear();
    varn::VarnGlobals g;
    g.file_count_limit = 7;
    g.compress_task_limit = 3;
    auto call = varn::ExecutionContext::make(varn::EventSink(), g, "repository::open", 1);
    auto plain = varn::ExecutionContext::new_with(g, varn::EventSink(), "", 0);
    varn::set_call_limits_applier(storage_applier);
    EXPECT_EQ(g_applied, (std::vector<std::pair<uint64_t, uint64_t>>{{7, 3}, {7, 3}}));
    EXPECT_EQ(call->mode, 2u);
    EXPECT_EQ(plain->mode, 5u);
    EXPECT_EQ(call->operation, "repository::open");
    EXPECT_EQ(call->flags, 1);

    std::set<std::string> ids;
    for (const auto& ctx : {call, plain}) {
        const auto& id = ctx->globals.correlation_id;
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
        EXPECT_EQ(ctx->event_correlation_id, id);
        ids.insert(id);
    }
    for (int i = 0; i < 1000; ++i) ids.insert(new_correlation_id());
    EXPECT_EQ(ids.size(), 1002u);

    g.correlation_id = std::string("ab\xff", 3);
    g.file_count_limit = 0;  // the defaults: nothing changes in the pools
    g.compress_task_limit = 0;
    auto given = varn::ExecutionContext::new_with(g, varn::EventSink(), "", 0);
    EXPECT_EQ(given->globals.correlation_id, std::string("ab\xff", 3));
    EXPECT_EQ(given->event_correlation_id, "ab\xEF\xBF\xBD");
}
