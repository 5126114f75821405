#include <gtest/gtest.h>

#include "varn_storage/error.hpp"
#include "varn_storage/messages.hpp"

using namespace varn_storage;
using varn_error_set::error;
using varn_error_set::fmt_msg;
using varn_error_set::forward_into;
using varn_error_set::Kind;
namespace kind = varn_error_set::kind;
namespace msg = varn_storage::messages;

namespace {
const varn_base::Hash kHash = varn_base::Hash::of(std::string_view("payload"));

std::expected<int, PackStoreError> pack_write_failed() { return std::unexpected(PackStoreError::internal("S")); }
std::expected<int, LocalStoreError> local_write() { return forward(pack_write_failed(), msg::kPackWrite); }
std::expected<int, StorageError> put_again() { return forward(local_write(), fmt_msg(msg::kPutStore, kHash)); }
std::expected<int, StorageError> put_first() {
    return forward(std::expected<int, LocalStoreError>(std::unexpected(LocalStoreError::internal("E"))),
                   fmt_msg(msg::kPutFirstStore, kHash));
}
}  // namespace

TEST(StorageErrors, PackFailureClimbsToThePutWithBothMessages) {
    auto r = put_again();
    ASSERT_FALSE(r.has_value());
    const StorageError& e = r.error();
    EXPECT_EQ(e.kind(), Kind::Internal);
    const auto& locs = e.trace().locations();
    ASSERT_EQ(locs.size(), 3u);
    EXPECT_EQ(locs[1].context_text(), msg::kPackWrite);
    EXPECT_EQ(locs[2].context_text(), "Failed to store in immutable store for put " + kHash.fmt_hex() + ".");
    EXPECT_EQ(e.to_string(), "Failed to store in immutable store for put " + kHash.fmt_hex() + ".: S");
    EXPECT_EQ(put_first().error().to_string(), "Failed to store in immutable store for put " + kHash.fmt_hex() + ": E");
}

TEST(StorageErrors, DecompressionNotSupportedKeepsItsKind) {
    LocalStoreError l = error(kind::NotSupported{"zstd9"});
    auto f = forward_into<FragmentError>(std::expected<void, LocalStoreError>(std::unexpected(std::move(l))),
                                         msg::kDecompress);
    ASSERT_TRUE(f.error().is<kind::NotSupported>());
    EXPECT_EQ(f.error().to_string(), "Operation not supported: zstd9");
}

TEST(StorageErrors, FixedTextsAndTaskFailures) {
    auto e = FragmentError::internal("insufficient buffer");
    EXPECT_EQ(e.to_string(), "insufficient buffer");
    ASSERT_EQ(e.trace().size(), 1u);
    EXPECT_EQ(e.trace().locations()[0].line, FragmentError::declaration_site().line);
    EXPECT_FALSE(e.trace().locations()[0].has_context());

    struct JoinFailure {
        std::string to_string() const { return "task 7 panicked"; }
    };
    auto t = FragmentError::from_foreign(JoinFailure{}, msg::kTaskFailure);
    EXPECT_EQ(t.to_string(), "task failure: task 7 panicked");
    EXPECT_EQ(t.trace().locations()[0].line, FragmentError::declaration_site().line);
}

TEST(StorageErrors, ObliterateNamesTheFullAddress) {
    varn_base::Address a{kHash, {}};
    StorageError inner = error(kind::NotFound{});
    auto r = forward_into<StorageError>(std::expected<void, StorageError>(std::unexpected(std::move(inner))),
                                        fmt_msg(msg::kObliterate, a));
    EXPECT_TRUE(r.error().is<kind::NotFound>());
    EXPECT_EQ(r.error().trace().locations()[1].context_text().size(), std::string("Failed to obliterate immutable .").size() + 97);
}

TEST(StorageErrors, StorageKindsLandInFragmentErrorByName) {
    for (auto make : {+[]() -> StorageError { return error(kind::SlowDown{}); },
                      +[]() -> StorageError { return error(kind::AddressNotFound{}); },
                      +[]() -> StorageError { return error(kind::Oversized{"x"}); }}) {
        StorageError s = make();
        Kind k = s.kind();
        auto f = varn_error_set::forward_error<FragmentError>(std::move(s), msg::kStorePut);
        EXPECT_EQ(f.kind(), k);
    }
}
