#include "varn_error_set/error_set.hpp"

#include <gtest/gtest.h>

#include <string>

#include "varn_base/io_error.hpp"

using namespace varn_error_set;

namespace {

VARN_ERROR_SET(SmallError, NotFound, Conflict, Internal);
VARN_ERROR_SET(WideError, Conflict, NotFound, NodeNotFound, InvalidNodeHierarchy, AddressNotFound, PayloadNotFound,
               Internal);
VARN_ERROR_SET(TinyError, NodeNotFound, Internal);

Location loc(uint32_t line, const char* ctx = nullptr) {
    return ctx ? Location("f.cpp", line, 1, make_shared_text(ctx)) : Location("f.cpp", line, 1);
}

std::vector<uint32_t> lines_of(const Trace& t) {
    std::vector<uint32_t> out;
    for (const auto& l : t.locations()) out.push_back(l.line);
    return out;
}

}  // namespace

TEST(Trace, KeepsTheSixteenNewestAndMarksOverflow) {
    struct Case {
        int pushes;
        size_t size;
        uint32_t first;
        bool overflow;
    };
    for (Case c : {Case{1, 1, 1, false}, Case{15, 15, 1, false}, Case{16, 16, 1, false}, Case{17, 16, 2, true},
                   Case{100, 16, 85, true}}) {
        Trace t;
        for (int i = 1; i <= c.pushes; ++i) t.push(loc(static_cast<uint32_t>(i)));
        EXPECT_EQ(t.size(), c.size) << c.pushes;
        EXPECT_EQ(t.locations().front().line, c.first) << c.pushes;
        EXPECT_EQ(t.locations().back().line, static_cast<uint32_t>(c.pushes)) << c.pushes;
        EXPECT_EQ(t.overflow(), c.overflow) << c.pushes;
        auto lines = lines_of(t);
        for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i], lines[i - 1] + 1);
    }
}

TEST(Trace, CloneSharesContextsAndOutlivesOriginal) {
    auto t = std::make_unique<Trace>();
    t->push(loc(1, "ctx"));
    for (int i = 0; i < 16; ++i) t->push(loc(2));
    Trace copy = *t;
    EXPECT_EQ(copy.locations().front().context.get(), t->locations().front().context.get());
    t.reset();
    EXPECT_TRUE(copy.overflow());
    EXPECT_EQ(copy.size(), 16u);
}

TEST(Trace, DebugForm) {
    Trace t;
    t.push(loc(7));
    t.push(loc(9, "say \"hi\""));
    EXPECT_EQ(t.debug_string(),
              R"(Trace { locations: [Location { file: "f.cpp", line: 7, column: 1, context: None }, )"
              R"(Location { file: "f.cpp", line: 9, column: 1, context: Some("say \"hi\"") }], overflow: false })");
}

TEST(Raise, RecordsTheCallersLocationOnly) {
    SmallError e = error(kind::NotFound{});
    const uint32_t line = __LINE__ - 1;
    ASSERT_EQ(e.trace().size(), 1u);
    const Location& l = e.trace().locations()[0];
    EXPECT_EQ(l.line, line);
    EXPECT_GT(l.column, 1u);
    EXPECT_FALSE(l.has_context());
    EXPECT_FALSE(e.trace().overflow());
    EXPECT_EQ(std::string(l.file), "varn-error-set/tests/trace_test.cpp");  // repository relative
    EXPECT_EQ(e.to_string(), "Not found");
    EXPECT_EQ(e.interface_code(), 13);
    EXPECT_EQ(e.source_object(), nullptr);
}

TEST(Internal, FromMessageUsesTheDeclarationSite) {
    auto a = SmallError::internal("boom");
    auto b = SmallError::from_error("boom");
    ASSERT_EQ(a.trace().size(), 1u);
    const Location& la = a.trace().locations()[0];
    const Location& lb = b.trace().locations()[0];
    EXPECT_EQ(la.line, lb.line);
    EXPECT_STREQ(la.file, lb.file);
    EXPECT_EQ(la.column, 1u);
    EXPECT_EQ(la.line, SmallError::declaration_site().line);
    EXPECT_FALSE(la.has_context());
    EXPECT_EQ(a.to_string(), "boom");
    EXPECT_EQ(a.interface_code(), -1);
    ASSERT_NE(a.source_object(), nullptr);
    EXPECT_EQ(a.source_object()->type_id(), type_id_of<StringError>());
    EXPECT_EQ(a.source_object()->debug(), R"(StringError("boom"))");
}

TEST(Internal, DisplayUsesTheNewestContext) {
    auto e = SmallError::internal("M");
    EXPECT_EQ(e.to_string(), "M");
    e.push_location(loc(1, "C"));
    EXPECT_EQ(e.to_string(), "C: M");

    // contexts on the second and fifth of five entries: the fifth wins
    auto f = SmallError::internal("M");
    f.push_location(loc(2, "second"));
    f.push_location(loc(3));
    f.push_location(loc(4));
    f.push_location(loc(5, "fifth"));
    EXPECT_EQ(f.to_string(), "fifth: M");
    f.push_location(loc(6));
    EXPECT_EQ(f.to_string(), "fifth: M");

    auto g = SmallError::internal("M");
    g.push_location(loc(2, ""));  // an empty context still counts
    EXPECT_EQ(g.to_string(), ": M");
}

TEST(Internal, FromForeignErrorAndMessage) {
    auto e = SmallError::from_foreign(varn_base::IoError::from_errno(ENOENT), "opening");
    EXPECT_EQ(e.to_string(), "opening: No such file or directory (os error 2)");
    ASSERT_EQ(e.trace().size(), 1u);
    EXPECT_EQ(e.trace().locations()[0].line, SmallError::declaration_site().line);
    EXPECT_EQ(e.trace().locations()[0].context_text(), "opening");
}

TEST(Kinds, NonInternalDisplayIgnoresContexts) {
    SmallError e = error(kind::Conflict{"a/b"});
    e.push_location(loc(1, "ctx"));
    EXPECT_EQ(e.to_string(), "Unable to commit when a/b is still in conflict");
}

namespace {
std::expected<int, SmallError> ok_value() { return 5; }
std::expected<int, SmallError> not_found() { return fail(kind::NotFound{}); }
std::expected<int, SmallError> conflict() { return fail(kind::Conflict{"p"}); }
std::expected<void, SmallError> ok_void() { return {}; }

std::expected<int, WideError> wide_via_try(std::expected<int, SmallError> (*f)()) {
    VARN_TRY(v, f(), "calling f");
    return v + 1;
}
std::expected<int, TinyError> tiny_from(std::expected<int, SmallError> r, const char* msg) {
    return forward(std::move(r), msg);
}
}  // namespace

TEST(Forward, SuccessPassesUntouchedWithoutFormatting) {
    int formatted = 0;
    auto message = [&] {
        ++formatted;
        return std::string("never");
    };
    auto r = forward_into<WideError>(ok_value(), message);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 5);
    auto v = forward_into<WideError>(ok_void(), message);
    EXPECT_TRUE(v.has_value());
    auto c = context_foreign(std::expected<int, varn_base::IoError>(3), message);
    EXPECT_EQ(*c, 3);
    EXPECT_EQ(formatted, 0);
    EXPECT_EQ(*wide_via_try(ok_value), 6);
}

TEST(Forward, KeptKindGainsOneLocationWithTheMessage) {
    auto r = wide_via_try(conflict);
    ASSERT_FALSE(r.has_value());
    const WideError& e = r.error();
    EXPECT_TRUE(e.is<kind::Conflict>());
    EXPECT_EQ(*e.text(), "p");
    ASSERT_EQ(e.trace().size(), 2u);
    EXPECT_EQ(e.trace().locations()[1].context_text(), "calling f");
    EXPECT_EQ(e.to_string(), "Unable to commit when p is still in conflict");
    EXPECT_EQ(e.index(), 0u);
}

TEST(Forward, UnlistedKindBecomesInternalWithItAsSource) {
    auto r = tiny_from(conflict(), "ctx");
    ASSERT_FALSE(r.has_value());
    const TinyError& e = r.error();
    EXPECT_EQ(e.kind(), Kind::Internal);
    EXPECT_EQ(e.to_string(), "ctx: Unable to commit when p is still in conflict");
    ASSERT_NE(e.source_object(), nullptr);
    EXPECT_EQ(e.source_object()->type_id(), kind_type_id(Kind::Conflict));
    EXPECT_EQ(e.source_object()->debug(), R"(Conflict { path: "p" })");
    EXPECT_EQ(e.trace().size(), 2u);
    EXPECT_EQ(e.index(), 1u);
}

TEST(Forward, InternalIsNeverNested) {
    auto first = tiny_from(conflict(), "one");
    const ErrorObject* source = first.error().source_object();
    // Internal -> Small (Internal) -> Tiny (Internal) -> Wide (Internal)
    auto to_small = forward_into<SmallError>(std::expected<int, TinyError>(std::move(first)), "two");
    auto to_tiny = forward_into<TinyError>(std::move(to_small), "three");
    auto to_wide = forward_into<WideError>(std::move(to_tiny), "four");
    const WideError& e = to_wide.error();
    EXPECT_EQ(e.kind(), Kind::Internal);
    EXPECT_EQ(e.source_object(), source);  // the very same source object
    EXPECT_EQ(e.to_string(), "four: Unable to commit when p is still in conflict");
    EXPECT_EQ(e.trace().size(), 5u);
    EXPECT_EQ(e.debug_string().find("Internal { source: Internal"), std::string::npos);
}

TEST(Forward, KindSurvivesAChainOfSets) {
    std::expected<int, SmallError> r = fail(kind::Conflict{"P"});
    auto a = forward_into<WideError>(std::move(r), "a");
    auto b = forward_into<SmallError>(std::move(a), "b");
    auto c = forward_into<WideError>(std::move(b), "c");
    ASSERT_TRUE(c.error().is<kind::Conflict>());
    EXPECT_EQ(*c.error().text(), "P");
    EXPECT_EQ(c.error().trace().size(), 4u);
    EXPECT_EQ(c.error().trace().locations()[3].context_text(), "c");
}

TEST(Forward, MoveOfAFullTraceDropsTheOldest) {
    std::expected<int, SmallError> r = fail(kind::NotFound{});
    for (int i = 0; i < 15; ++i) r.error().push_location(loc(static_cast<uint32_t>(100 + i)));
    ASSERT_EQ(r.error().trace().size(), 16u);
    auto w = forward_into<WideError>(std::move(r), "last");
    EXPECT_EQ(w.error().trace().size(), 16u);
    EXPECT_TRUE(w.error().trace().overflow());
    EXPECT_EQ(w.error().trace().locations()[0].line, 100u);
    EXPECT_EQ(w.error().trace().locations()[15].context_text(), "last");
}

TEST(Forward, FormattedMessageIsBuiltOnFailure) {
    std::string path = "a/b.txt";
    auto r = forward_into<TinyError>(not_found(), fmt_msg("Failed to open {}", path));
    EXPECT_EQ(r.error().to_string(), "Failed to open a/b.txt: Not found");
}

TEST(ContextForeign, WrapsAForeignErrorAtTheCaller) {
    auto r = context_foreign(std::expected<int, varn_base::IoError>(std::unexpected(varn_base::IoError::from_errno(EACCES))),
                             fmt_msg("Failed to create directory {}", "/x"));
    const uint32_t line = __LINE__ - 2;
    ASSERT_FALSE(r.has_value());
    SmallError e = std::move(r).error();
    EXPECT_EQ(e.kind(), Kind::Internal);
    EXPECT_EQ(e.to_string(), "Failed to create directory /x: Permission denied (os error 13)");
    ASSERT_EQ(e.trace().size(), 1u);
    EXPECT_EQ(e.trace().locations()[0].line, line);
}

TEST(ContextForeign, WrapsAWholeSetUnchanged) {
    SmallError inner = error(kind::NotFound{});
    std::expected<void, SmallError> r = std::unexpected(std::move(inner));
    auto w = context_foreign(std::move(r), "Failed to resolve user id from user name");
    WideError e = std::move(w).error();
    EXPECT_EQ(e.kind(), Kind::Internal);  // even though WideError lists NotFound
    EXPECT_EQ(e.to_string(), "Failed to resolve user id from user name: Not found");
    ASSERT_NE(e.source_object(), nullptr);
    EXPECT_EQ(e.source_object()->type_id(), type_id_of<SmallError>());
    EXPECT_EQ(e.source_object()->source(), nullptr);  // the wrapped set's own source
    EXPECT_EQ(e.source_object()->debug().rfind("NotFound(Traced { inner: NotFound, trace: Trace {", 0), 0u);
}

TEST(Dyn, IntoAndFromDynByTypeIdentity) {
    WideError e = error(kind::InvalidNodeHierarchy{7, 3, 5});
    TracedBoxed erased = std::move(e).into_dyn();
    EXPECT_EQ(erased.box->type_id(), kind_type_id(Kind::InvalidNodeHierarchy));
    EXPECT_EQ(erased.trace.size(), 1u);
    auto back = SmallError::from_dyn(std::move(erased));  // not listed: handed back unchanged
    ASSERT_FALSE(back.has_value());
    EXPECT_EQ(back.error().box->display(), "Node 7 has parent 5 but was reached as a child of 3");
    auto wide = WideError::from_dyn(std::move(back.error()));
    ASSERT_TRUE(wide.has_value());
    EXPECT_EQ(wide->hierarchy()->expected_parent, 3u);

    // a foreign box is never a member
    TracedBoxed foreign{box_error(StringError("E")), Trace(loc(1))};
    auto f = WideError::from_dyn(std::move(foreign));
    ASSERT_FALSE(f.has_value());
    WideError internal = internal_from_boxed(std::move(f.error()));
    EXPECT_EQ(internal.to_string(), "E");

    // Internal is never among a set's tests
    TracedBoxed again = std::move(internal).into_dyn();
    EXPECT_EQ(again.box->type_id(), kind_type_id(Kind::Internal));
    EXPECT_FALSE(SmallError::from_dyn(std::move(again)).has_value());
}

TEST(Dyn, BoxedInternalComesBackWithTheSameSource) {
    SmallError e = SmallError::internal("x");
    const ErrorObject* src = e.source_object();
    TracedBoxed erased = std::move(e).into_dyn();
    auto back = TinyError::from_dyn(std::move(erased));
    ASSERT_FALSE(back.has_value());
    TinyError t = internal_from_boxed(std::move(back.error()));
    EXPECT_EQ(t.source_object(), src);
    EXPECT_EQ(t.to_string(), "x");
}

TEST(Context, AddsALocationAndKeepsTheKind) {
    SmallError e = error(kind::NotFound{});
    SmallError f = std::move(e).context("while looking");
    EXPECT_TRUE(f.is<kind::NotFound>());
    EXPECT_EQ(f.trace().size(), 2u);
    EXPECT_EQ(f.trace().locations()[1].context_text(), "while looking");
}

TEST(Dyn, AWholeValueOfTheSameSetComesBackAsItself) {
    SmallError inner = error(kind::Conflict{"p"});
    TracedBoxed erased{box_error(std::move(inner)), Trace(loc(42, "given"))};
    auto back = SmallError::from_dyn(std::move(erased));
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->is<kind::Conflict>());
    ASSERT_EQ(back->trace().size(), 1u);
    EXPECT_EQ(back->trace().locations()[0].line, 42u);
    // a whole value of another set is not a member
    TinyError other = error(kind::NodeNotFound{});
    TracedBoxed erased2{box_error(std::move(other)), Trace(loc(1))};
    EXPECT_FALSE(SmallError::from_dyn(std::move(erased2)).has_value());
}
