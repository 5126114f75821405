// Transport errors: the status mapping with its texts, the context steps and
// their trace, copies, and moves between sets through the erased form.
#include <gtest/gtest.h>

#include "status_cases.hpp"
#include "varn_transport/error.hpp"
#include "varn_transport/messages.hpp"

using namespace varn_transport;
using varn_error_set::Kind;
namespace kind = varn_error_set::kind;

TEST(TransportStatus, EveryCodeMapsToItsKindAndText) {
    for (const auto& c : status_cases::all()) {
        TransportError e = from_status(GrpcStatus(c.code, c.message));
        EXPECT_EQ(e.kind(), c.kind) << static_cast<int>(c.code);
        EXPECT_EQ(e.to_string(), c.display) << static_cast<int>(c.code);
        ASSERT_EQ(e.trace().size(), 1u);
        EXPECT_FALSE(e.trace().locations()[0].has_context());
    }
}

TEST(TransportStatus, RowsRecordDistinctSitesAndInternalTheDeclaration) {
    auto line_of = [](StatusCode c) {
        return from_status(GrpcStatus(c, "m")).trace().locations()[0].line;
    };
    EXPECT_NE(line_of(StatusCode::Unknown), line_of(StatusCode::Unavailable));
    EXPECT_NE(line_of(StatusCode::NotFound), line_of(StatusCode::Unimplemented));
    auto internal = from_status(GrpcStatus(StatusCode::Aborted, "m"));
    const auto& at = internal.trace().locations()[0];
    EXPECT_STREQ(at.file, "varn-transport/src/error");
    EXPECT_EQ(at.line, 6u);
    EXPECT_EQ(at.column, 1u);
    auto mapped = from_status(GrpcStatus(StatusCode::Unauthenticated, ""));
    EXPECT_STREQ(mapped.trace().locations()[0].file, "varn-transport/src/error.cpp");
}

TEST(TransportStatus, TextCarriesTheSourceAndCodesOutsideTheRangeReadUnknown) {
    GrpcStatus s(StatusCode::Internal, "");
    s.source = varn_error_set::share_error(StringError("socket closed"));
    EXPECT_EQ(s.to_string(), "code: 'Internal error', source: StringError(\"socket closed\")");
    EXPECT_EQ(from_status(GrpcStatus(static_cast<StatusCode>(99), "")).kind(), Kind::Disconnected);
    EXPECT_EQ(status_name(StatusCode::DeadlineExceeded), "DEADLINE_EXCEEDED");
}

TEST(TransportStatus, AStatusAsTheCauseOfAContextStep) {
    std::expected<int, GrpcStatus> failed = std::unexpected(GrpcStatus(StatusCode::Aborted, "busy"));
    TransportError e = varn_error_set::context_foreign(std::move(failed), "Locking resources").error();
    EXPECT_EQ(e.to_string(), "Locking resources: code: 'The operation was aborted', message: \"busy\"");
    EXPECT_NE(e.debug_string().find("Status { code: ABORTED, message: \"busy\" }"), std::string::npos)
        << e.debug_string();
    ASSERT_EQ(e.trace().size(), 1u);
    EXPECT_STREQ(e.trace().locations()[0].file, "varn-transport/tests/error_test.cpp");
}

TEST(TransportInternal, ShowsOnlyTheNewestContext) {
    TransportError e = TransportError::internal("t");
    EXPECT_EQ(e.to_string(), "t");
    e = std::move(e).context("m");
    EXPECT_EQ(e.to_string(), "m: t");
    e = std::move(e).context("n");
    EXPECT_EQ(e.to_string(), "n: t");
    e.push_location(varn_error_set::Location::here());  // no message: display unchanged
    EXPECT_EQ(e.to_string(), "n: t");
    EXPECT_EQ(e.trace().size(), 4u);
    EXPECT_EQ(*e.trace().locations()[1].context, "m");  // kept for the report
}

TEST(TransportInternal, SeventeenPushesDropTheOldestAndKeepKindAndText) {
    TransportError o = varn_error_set::error(kind::Oversized{"c"});
    TransportError i = TransportError::from_error("t");
    const auto first = o.trace().locations()[0];
    for (int n = 1; n <= 16; ++n) {
        o = std::move(o).context(std::to_string(n));
        i = std::move(i).context(std::to_string(n));
    }
    EXPECT_EQ(o.trace().size(), 16u);
    EXPECT_TRUE(o.trace().overflow());
    EXPECT_NE(o.trace().locations()[0].line, first.line);
    EXPECT_EQ(*o.trace().locations()[0].context, "1");
    EXPECT_EQ(o.kind(), Kind::Oversized);
    EXPECT_EQ(o.to_string(), "Oversized: c");
    EXPECT_EQ(i.to_string(), "16: t");
    EXPECT_TRUE(i.trace().overflow());
    i = std::move(i).context("17");
    EXPECT_TRUE(i.trace().overflow());
    EXPECT_EQ(i.trace().size(), 16u);
}

TEST(TransportInternal, WrappingATransportErrorShowsItsText) {
    TransportError d = varn_error_set::error(kind::Disconnected{});
    TransportError e = varn_error_set::foreign_error(std::move(d), "m");
    EXPECT_EQ(e.kind(), Kind::Internal);
    EXPECT_EQ(e.to_string(), "m: Disconnected from server");
}

TEST(TransportClone, CopiesTraceSharesSourceAndContexts) {
    TransportError a = std::move(TransportError::internal("t")).context("m");
    a.push_location(varn_error_set::Location::here());
    TransportError b = a.clone();
    EXPECT_EQ(b.to_string(), "m: t");
    EXPECT_EQ(b.source_object(), a.source_object());
    EXPECT_EQ(b.trace().locations()[1].context.get(), a.trace().locations()[1].context.get());
    EXPECT_EQ(b.debug_string(), a.debug_string());
    b = std::move(b).context("n");
    EXPECT_EQ(a.to_string(), "m: t");  // independent traces
    {
        TransportError dropped = std::move(a);
    }
    EXPECT_EQ(b.to_string(), "n: t");  // the shared source outlives the original

    TransportError s = varn_error_set::error(kind::NotSupported{"op"});
    TransportError s2 = s.clone();
    EXPECT_EQ(s2.to_string(), "Operation not supported: op");
    EXPECT_NE(s2.text(), s.text());
}

TEST(TransportErased, MembersComeBackAndForeignErrorsBecomeInternal) {
    TransportError o = std::move(TransportError(varn_error_set::error(kind::Oversized{"c"}))).context("step");
    auto trace_debug = o.trace().debug_string();
    auto back = TransportError::from_dyn(std::move(o).into_dyn());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->kind(), Kind::Oversized);
    EXPECT_EQ(*back->text(), "c");
    EXPECT_EQ(back->trace().debug_string(), trace_debug);

    varn_error_set::TracedBoxed foreign{varn_error_set::box_error(StringError("f")),
                                        varn_error_set::Trace(varn_error_set::Location::here())};
    auto miss = TransportError::from_dyn(std::move(foreign));
    ASSERT_FALSE(miss.has_value());
    TransportError internal = varn_error_set::internal_from_boxed(std::move(miss.error()));
    EXPECT_EQ(internal.kind(), Kind::Internal);
    EXPECT_EQ(internal.to_string(), "f");
    EXPECT_EQ(internal.trace().size(), 1u);
}

TEST(ExchangeSet, KindsKeepTheirNamesAcrossTheTwoOrders) {
    EXPECT_EQ(ExchangeError::members.size(), 10u);
    ExchangeError a = varn_error_set::error(kind::NotAuthenticated{});
    EXPECT_EQ(a.index(), 0u);
    auto t = varn_error_set::forward_error<TransportError>(std::move(a), "authorizing");
    EXPECT_EQ(t.kind(), Kind::NotAuthenticated);
    EXPECT_EQ(t.index(), 3u);
    EXPECT_EQ(t.trace().size(), 2u);

    ExchangeError i = ExchangeError::internal("bad token");
    EXPECT_EQ(i.trace().locations()[0].line, ExchangeError::declaration_site().line);
    EXPECT_NE(i.trace().locations()[0].line, TransportError::declaration_site().line);
    auto t2 = varn_error_set::forward_error<TransportError>(std::move(i), std::string(messages::kDecodeToken));
    EXPECT_EQ(t2.to_string(), "Could not decode token: bad token");
}

TEST(TransportDebug, InternalFromMessageShowsStringErrorSource) {
    TransportError e = TransportError::internal("x");
    auto d = e.debug_string();
    EXPECT_EQ(d.rfind("Internal(Traced { inner: Internal { source: StringError(\"x\") }, trace: Trace { locations: [", 0),
              0u)
        << d;
    EXPECT_NE(d.find("overflow: false"), std::string::npos);
    TransportError s = varn_error_set::error(kind::NotSupported{"q"});
    EXPECT_EQ(s.debug_string().rfind("NotSupported(Traced { inner: NotSupported { operation: \"q\" }", 0), 0u);
}
