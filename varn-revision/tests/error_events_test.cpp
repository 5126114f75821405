#include "varn_revision/error_events.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "varn_base/panic.hpp"
#include "varn_base/task_local.hpp"
#include "varn_revision/runtime.hpp"

using namespace varn_revision;

namespace {

struct Logged {
    uint32_t level;
    std::string target, message;
};
std::mutex g_mu;
std::vector<Logged> g_logged;

void capture(uint32_t level, const char* target, size_t target_len, const char* message, size_t message_len) {
    std::lock_guard lock(g_mu);
    g_logged.push_back({level, std::string(target, target_len), std::string(message, message_len)});
}

// Runs `f` inside a call scope holding `ctx`, with the log captured at `level`.
template <class F>
std::vector<Logged> in_call(std::shared_ptr<varn::ExecutionContext> ctx, uint32_t level, F f) {
    {
        std::lock_guard lock(g_mu);
        g_logged.clear();
    }
    varn_base::log::install(capture, level);
    varn_base::task_local::sync_scope(varn_base::task_local::Value::of(ctx), f);
    varn_base::log::install(nullptr, 0);
    std::lock_guard lock(g_mu);
    return g_logged;
}

std::expected<int, varn_base::IoError> io_failed() { return std::unexpected(varn_base::IoError::from_errno(ENOENT)); }

}  // namespace

TEST(ErrorEvents, SuccessPassesWithoutEventOrContext) {
    // no call scope at all: a success must not even look for the context
    auto r = log_io_failure(std::expected<int, varn_base::IoError>(7), PathError::internal("unused"));
    EXPECT_EQ(*r, 7);
}

TEST(ErrorEvents, IoFailureIsLoggedAndReplaced) {
    auto ctx = varn::ExecutionContext::make_default();
    std::expected<int, PathError> r = std::unexpected(PathError::internal("x"));
    auto logged = in_call(ctx, 3, [&] { r = log_io_failure(io_failed(), PathError::internal("failed to get current working directory")); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "failed to get current working directory");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, 5u);
    EXPECT_EQ(logged[0].target, "varn_revision::error");
    EXPECT_EQ(logged[0].message,
              "failed to get current working directory: No such file or directory (os error 2) | "
              "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
}

TEST(ErrorEvents, LevelsAndTheFailedFlag) {
    struct Case {
        const char* name;
        uint32_t host_level;
        bool failed;
        size_t debug_events, error_events;
    };
    const Case cases[] = {
        {"debug host", 2, false, 1, 1},
        {"info host", 3, false, 0, 1},
        {"failed call", 2, true, 0, 0},
    };
    for (const auto& c : cases) {
        auto ctx = varn::ExecutionContext::make_default();
        ctx->failed = c.failed;
        auto logged = in_call(ctx, c.host_level, [&] {
            std::expected<void, BranchError> cause = varn_error_set::fail(kind::NotFound{});
            auto d = replace_logged<2>(std::move(cause),
                                       BranchCreateError::internal("Failed to delete existing local branch"));
            EXPECT_EQ(d.error().to_string(), "Failed to delete existing local branch") << c.name;
            std::expected<int, varn_base::IoError> io = io_failed();
            auto e = replace_logged<5>(std::move(io), varn_error_set::error(kind::InvalidArguments{
                                                          "path does not exist or is not accessible"}));
            EXPECT_EQ(varn_error_set::display_of(e.error()),
                      "invalid arguments: path does not exist or is not accessible");
        });
        size_t debug = 0, err = 0;
        for (const auto& l : logged) (l.level == 2 ? debug : err) += 1;
        EXPECT_EQ(debug, c.debug_events) << c.name;
        EXPECT_EQ(err, c.error_events) << c.name;
        if (debug == 1) {
            EXPECT_EQ(logged[0].message.rfind("Failed to delete existing local branch: Not found | NotFound(Traced {", 0), 0u);
        }
    }
}

TEST(ErrorEvents, RealizeFailureIsLoggedOnce) {
    auto ctx = varn::ExecutionContext::make_default();
    auto logged = in_call(ctx, 5, [&] {
        RealizeError e = varn_error_set::error(kind::NotFound{});
        RealizeError back = log_event(std::move(e));
        EXPECT_TRUE(back.is<kind::NotFound>());
        EXPECT_EQ(back.trace().size(), 1u);
        ctx->failed = true;
        (void)log_event(varn_error_set::error(kind::NotFound{}));
    });
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message, "Not found");
}

TEST(ExecutionContextAccess, InsideAndOutsideACall) {
    EXPECT_EQ(runtime::try_execution_context(), nullptr);
    auto ctx = varn::ExecutionContext::make_default();
    long before = ctx.use_count();
    varn_base::task_local::sync_scope(varn_base::task_local::Value::of(ctx), [&] {
        auto a = runtime::execution_context();
        auto b = runtime::try_execution_context();
        EXPECT_EQ(a.get(), ctx.get());
        EXPECT_EQ(b.get(), ctx.get());
    });
    EXPECT_EQ(ctx.use_count(), before);
    auto other = std::make_shared<int>(5);
    varn_base::task_local::sync_scope(varn_base::task_local::Value::of(other), [&] {
        EXPECT_EQ(runtime::try_execution_context(), nullptr);
        EXPECT_EQ(other.use_count(), 2);  // the slot's share only
        try {
            (void)runtime::execution_context();
            ADD_FAILURE() << "expected a panic";
        } catch (const varn_base::Panic& p) {
            EXPECT_EQ(p.message(), "ExecutionContext not set on VARN_CONTEXT");
        }
    });
}

TEST(ExecutionContextAccess, DefaultAndCallContexts) {
    auto d = varn::ExecutionContext::make_default();
    EXPECT_EQ(d->mode, 5u);
    EXPECT_EQ(d->flags, 0);
    EXPECT_FALSE(d->failed);
    EXPECT_EQ(d->globals, varn::VarnGlobals{});
    EXPECT_FALSE(d->events.has_callback());

    std::vector<std::string> seen;
    varn::VarnGlobals g;
    g.force = 1;
    auto c = varn::ExecutionContext::make(varn::EventSink([&](const varn::VarnEvent&) { seen.push_back("x"); }), g,
                                          "file::stage", 1);
    EXPECT_EQ(c->mode, 2u);
    EXPECT_EQ(c->flags, 1);
    EXPECT_EQ(c->globals.force, 1);
    ASSERT_EQ(c->globals.correlation_id.size(), 36u);
    EXPECT_EQ(c->globals.correlation_id[14], '4');
    EXPECT_EQ(varn::crypto_provider_installations(), 1);  // once for the whole process
}
