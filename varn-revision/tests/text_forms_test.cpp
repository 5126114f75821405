#include "varn_revision/text_forms.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace varn_revision;

TEST(TextForms, InterfaceTexts) {
    EXPECT_EQ(display_text(std::string_view("a\xFF"
                                            "b")),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(display_text(nullptr, 0), "");
    EXPECT_EQ(to_string(VarnBranchLocation::Local), "local");
    EXPECT_EQ(to_string(VarnBranchLocation::Remote), "remote");
}

TEST(TextForms, RepositoryContextAndInstanceId) {
    varn_base::AddressContext partition;
    InstanceId id;
    for (uint8_t i = 0; i < 16; ++i) partition.bytes[i] = id.bytes[i] = i;
    EXPECT_EQ(repository_context_debug(partition), "RepositoryContext(000102030405060708090a0b0c0d0e0f)");
    EXPECT_EQ(fmt::format("{}", id), "000102030405060708090a0b0c0d0e0f");
    EXPECT_EQ(fmt::format("{:>40}", id), "000102030405060708090a0b0c0d0e0f");  // width is not applied
    EXPECT_EQ(fmt::format("{}", InstanceId{}), std::string(32, '0'));
    InstanceId ab;
    ab.bytes[0] = 0xAB;
    EXPECT_EQ(fmt::format("{}", ab).substr(0, 2), "ab");
}
