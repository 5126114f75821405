#include "varn_revision/branch_lookup.hpp"

#include <gtest/gtest.h>

using namespace varn_revision;
using varn_error_set::Kind;
namespace vs = varn_storage;
namespace vt = varn_transport;

namespace {
std::vector<std::string_view> messages(const varn_error_set::ErrorValue& e) {
    std::vector<std::string_view> out;
    for (const auto& l : e.trace().locations()) out.push_back(l.has_context() ? l.context_text() : "<none>");
    return out;
}
const BranchId kId = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0, 0, 0, 0, 0, 0, 0, 0xff};
}  // namespace

TEST(BranchLookup, SuccessPassesThrough) {
    auto r = context_not_found_revision(std::expected<int, BranchError>(4), "Invalid branch specifier", "main");
    EXPECT_EQ(*r, 4);
    auto v = context_not_found_info(std::expected<void, BranchError>(), "Nothing known about branch");
    EXPECT_TRUE(v.has_value());
}

TEST(BranchLookup, RevisionResolution) {
    // a missing branch becomes a missing revision with a trace of its own
    std::expected<int, BranchError> missing = fail(kind::BranchNotFound{"dev"});
    auto r = context_not_found_revision(std::move(missing), "Invalid branch specifier", "dev~3");
    ASSERT_TRUE(r.error().is<kind::RevisionNotFound>());
    EXPECT_EQ(*r.error().text(), "dev~3");
    EXPECT_EQ(messages(r.error()), (std::vector<std::string_view>{"<none>"}));

    // another kind keeps its kind and gains the caller's and the member's entries
    std::expected<int, BranchError> node = fail(kind::NodeNotFound{});
    auto n = context_not_found_revision(std::move(node), "Invalid branch specifier", "x");
    ASSERT_TRUE(n.error().is<kind::NodeNotFound>());
    EXPECT_EQ(messages(n.error()),
              (std::vector<std::string_view>{"<none>", "Invalid branch specifier", "resolving branch for revision"}));
    EXPECT_EQ(n.error().trace().locations()[1].line, static_cast<uint32_t>(__LINE__ - 4));

    // an internal failure keeps its source and gets only the caller's entry
    std::expected<int, BranchError> internal = std::unexpected(BranchError::internal("boom"));
    const auto* src = internal.error().source_object();
    auto i = context_not_found_revision(std::move(internal), "Invalid branch specifier", "x");
    EXPECT_EQ(i.error().kind(), Kind::Internal);
    EXPECT_EQ(i.error().source_object(), src);
    EXPECT_EQ(i.error().to_string(), "Invalid branch specifier: boom");
    EXPECT_EQ(i.error().trace().size(), 2u);
}

TEST(BranchLookup, BranchInformation) {
    std::expected<int, BranchError> missing = fail(kind::BranchNotFound{"b"});
    auto r = context_not_found_info(std::move(missing), "Nothing known about branch");
    EXPECT_TRUE(r.error().is<kind::NotFound>());
    EXPECT_EQ(r.error().trace().size(), 1u);

    std::expected<int, BranchError> other = fail(kind::Conflict{"p"});
    auto o = context_not_found_info(std::move(other), "Nothing known about branch");
    EXPECT_EQ(*o.error().text(), "p");
    EXPECT_EQ(messages(o.error()),
              (std::vector<std::string_view>{"<none>", "Nothing known about branch", "resolving branch info"}));
}

TEST(BranchLookup, StoreAndRemoteLookups) {
    struct Case {
        const char* name;
        std::function<varn_error_set::ErrorValue()> run;
        Kind kind;
        std::string text;  // payload text, empty when none
        size_t trace;
    };
    const std::string hex = "0123456789abcdef00000000000000ff";
    std::vector<Case> cases = {
        {"name/address", [] { return context_not_found_name(std::expected<int, vs::StorageError>(fail(kind::AddressNotFound{})),
                                                            "Failed to resolve branch name", "feature").error(); },
         Kind::BranchNotFound, "feature", 1},
        {"name/payload_empty_name", [] { return context_not_found_name(std::expected<int, vs::StorageError>(fail(kind::PayloadNotFound{})),
                                                                       "Failed to resolve branch name", "").error(); },
         Kind::BranchNotFound, "", 1},
        {"name/not_found_is_converted", [] { return context_not_found_name(std::expected<int, vs::StorageError>(fail(kind::NotFound{})),
                                                                           "Failed to resolve branch name", "f").error(); },
         Kind::NotFound, "", 3},
        {"record/address", [] { return context_not_found_record(std::expected<int, vs::StorageError>(fail(kind::AddressNotFound{})),
                                                                "Failed to load data from mutable store", kId).error(); },
         Kind::BranchNotFound, hex, 1},
        {"record/oversized", [] { return context_not_found_record(std::expected<int, vs::StorageError>(fail(kind::Oversized{"o"})),
                                                                  "Failed to load data from mutable store", kId).error(); },
         Kind::Oversized, "o", 3},
        {"remote/not_found", [] { return context_not_found_remote(std::expected<int, vt::TransportError>(fail(kind::NotFound{})),
                                                                  "Failed to get information from remote", kId).error(); },
         Kind::BranchNotFound, hex, 1},
        {"remote/disconnected", [] { return context_not_found_remote(std::expected<int, vt::TransportError>(fail(kind::Disconnected{})),
                                                                     "Failed to get information from remote", kId).error(); },
         Kind::Disconnected, "", 3},
    };
    for (auto& c : cases) {
        auto e = c.run();
        EXPECT_EQ(e.kind(), c.kind) << c.name;
        if (!c.text.empty() || e.text()) {
            EXPECT_EQ(e.text() ? *e.text() : "", c.text) << c.name;
        }
        EXPECT_EQ(e.trace().size(), c.trace) << c.name;
        if (c.trace == 3) {  // the caller's and the member's message are the same text
            EXPECT_EQ(e.trace().locations()[1].context_text(), e.trace().locations()[2].context_text()) << c.name;
        }
    }
}

TEST(BranchLookup, FullTraceStillTakesBothEntries) {
    std::expected<int, vs::StorageError> r = fail(kind::NotFound{});
    for (int i = 0; i < 15; ++i) r.error().push_location(varn_error_set::Location("x", 1, 1));
    auto e = context_not_found_name(std::move(r), "Failed to resolve branch name", "n").error();
    EXPECT_EQ(e.trace().size(), 16u);
    EXPECT_TRUE(e.trace().overflow());
    EXPECT_EQ(e.trace().locations()[15].context_text(), "Failed to resolve branch name");
}

// Every lookup reports its replacement and its conversion at its fixed
// place, not where this code happens to sit.
TEST(BranchLookup, FixedSitesOfReplacementAndConversion) {
    struct Where {
        std::string file;
        uint32_t line, column;
        bool operator==(const Where&) const = default;
    };
    auto at = [](const varn_error_set::Location& l) { return Where{l.file, l.line, l.column}; };
    struct Case {
        const char* name;
        std::function<varn_error_set::ErrorValue()> replaced, converted;
        Where replacement, conversion;
    };
    const std::string branch = "varn-revision/src/branch";
    std::vector<Case> cases = {
        {"revision",
         [] { return context_not_found_revision(std::expected<int, BranchError>(fail(kind::BranchNotFound{"d"})), "m", "r").error(); },
         [] { return context_not_found_revision(std::expected<int, BranchError>(fail(kind::NodeNotFound{})), "m", "r").error(); },
         {"varn-revision/src/revision", 1213, 25}, {"varn-revision/src/revision", 1217, 36}},
        {"info",
         [] { return context_not_found_info(std::expected<int, BranchError>(fail(kind::BranchNotFound{"d"})), "m").error(); },
         [] { return context_not_found_info(std::expected<int, BranchError>(fail(kind::Conflict{"p"})), "m").error(); },
         {"varn-revision/src/branch/info", 129, 62}, {"varn-revision/src/branch/info", 130, 28}},
        {"remote",
         [] { return context_not_found_remote(std::expected<int, vt::TransportError>(fail(kind::NotFound{})), "m", kId).error(); },
         [] { return context_not_found_remote(std::expected<int, vt::TransportError>(fail(kind::Disconnected{})), "m", kId).error(); },
         {branch, 722, 50}, {branch, 725, 28}},
        {"name",
         [] { return context_not_found_name(std::expected<int, vs::StorageError>(fail(kind::AddressNotFound{})), "m", "n").error(); },
         [] { return context_not_found_name(std::expected<int, vs::StorageError>(fail(kind::NotFound{})), "m", "n").error(); },
         {branch, 700, 17}, {branch, 704, 28}},
        {"record",
         [] { return context_not_found_record(std::expected<int, vs::StorageError>(fail(kind::PayloadNotFound{})), "m", kId).error(); },
         [] { return context_not_found_record(std::expected<int, vs::StorageError>(fail(kind::NotFound{})), "m", kId).error(); },
         {branch, 540, 17}, {branch, 544, 28}},
    };
    for (auto& c : cases) {
        auto r = c.replaced();
        ASSERT_EQ(r.trace().size(), 1u) << c.name;
        EXPECT_EQ(at(r.trace().locations()[0]), c.replacement) << c.name;
        EXPECT_FALSE(r.trace().locations()[0].has_context()) << c.name;
        auto v = c.converted();
        ASSERT_EQ(v.trace().size(), 3u) << c.name;
        EXPECT_EQ(at(v.trace().locations()[2]), c.conversion) << c.name;
        // The caller's entry is the caller's own place.
        EXPECT_TRUE(std::string_view(v.trace().locations()[1].file).ends_with("branch_lookup_test.cpp")) << c.name;
    }
}
