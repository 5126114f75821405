// A failure's interface detail and its log text.
#include <gtest/gtest.h>

#include "varn/error_detail.hpp"
#include "varn_error_set/error_set.hpp"

using namespace varn;

namespace {
VARN_ERROR_SET(SmallError, BranchNotFound, Internal);
}

TEST(ErrorDetailText, LocationsAsLogged) {
    VarnErrorDetail d;
    d.message = "x";
    d.traceLocations = {{"src/a.rs", 12, 7, ""}, {"src/b.rs", 3, 9, "loading branch"}};
    EXPECT_EQ(log_text(d), "x\n  at src/a.rs:12:7\n  at src/b.rs:3 - loading branch");
    d.traceLocations.clear();
    EXPECT_EQ(log_text(d), "x");
}

TEST(ErrorDetailText, FromATracedError) {
    SmallError e = varn_error_set::error(varn_error_set::kind::BranchNotFound{"dev"});
    e = std::move(e).context("looking up");
    const VarnErrorDetail d = VarnErrorDetail::from_error(e);
    ASSERT_EQ(d.traceLocations.size(), 2u);
    EXPECT_TRUE(d.traceLocations[0].context.empty());
    EXPECT_EQ(d.traceLocations[1].context, "looking up");
    EXPECT_EQ(log_text(d), d.message + "\n  at " + location_text(d.traceLocations[0]) + "\n  at " +
                               d.traceLocations[1].file + ":" + std::to_string(d.traceLocations[1].line) +
                               " - looking up");
}
