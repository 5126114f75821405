#include <gtest/gtest.h>

#include <set>
#include <string>

#include "varn_error_set/error_set.hpp"

using namespace varn_error_set;

namespace {

VARN_ERROR_SET(AnyError, NodeNotFound, LinkNotFound, NotFound, RevisionNotFound, WriteRequired, Oversized,
               InvalidArguments, InvalidPath, InvalidNodeHierarchy, AddressNotFound, Disconnected, Maintenance, NoRemote,
               NotAuthenticated, NotAuthorized, NotConnected, NotSupported, PayloadNotFound, SlowDown, AlreadyLinked,
               BranchAdvanced, BranchAlreadyExists, BranchNotFound, Conflict, DeleteCurrent, DeleteDefault,
               DeleteProtected, Divergent, FileNotFound, IdenticalMetadata, LayerNotFound, LinkPathNotFound,
               LocalModifications, LockNotFound, LockNotOwned, MaxHistorySearchDepth, NotALayer, NotALink,
               NothingStaged, RepositoryAlreadyExists, RepositoryNotFound, SharedStoreNotFound, TokenNotFound,
               MissingIdentity, Internal);

struct KindCase {
    AnyError (*make)();
    const char* display;
    int32_t code;
    const char* debug_inner;
};

#define MAKE(...) [] { return AnyError(error(__VA_ARGS__)); }

const varn_base::Hash kHash = varn_base::Hash::of(std::string_view("abc"));
const std::string kHashHex = kHash.fmt_hex();

const KindCase kCases[] = {
    {MAKE(kind::NodeNotFound{}), "Node not found", 15, "NodeNotFound"},
    {MAKE(kind::LinkNotFound{}), "Link not found", 16, "LinkNotFound"},
    {MAKE(kind::NotFound{}), "Not found", 13, "NotFound"},
    {MAKE(kind::RevisionNotFound{"r1"}), "revision not found: r1", 33, R"(RevisionNotFound { revision: "r1" })"},
    {MAKE(kind::WriteRequired{}), "Operation requires write access", 30, "WriteRequired"},
    {MAKE(kind::Oversized{"big"}), "Oversized: big", 26, R"(Oversized { context: "big" })"},
    {MAKE(kind::InvalidArguments{"why"}), "invalid arguments: why", 1, R"(InvalidArguments { reason: "why" })"},
    {MAKE(kind::InvalidPath{"a\"b\nc"}), "invalid path: a\"b\nc", 31, R"(InvalidPath { path: "a\"b\nc" })"},
    {MAKE(kind::InvalidNodeHierarchy{7, 3, 5}), "Node 7 has parent 5 but was reached as a child of 3", 38,
     "InvalidNodeHierarchy { node: 7, expected_parent: 3, actual_parent: 5 }"},
    {MAKE(kind::AddressNotFound{}),
     "Address not found: 0000000000000000000000000000000000000000000000000000000000000000-"
     "00000000000000000000000000000000",
     2,
     "AddressNotFound(0000000000000000000000000000000000000000000000000000000000000000-"
     "00000000000000000000000000000000)"},
    {MAKE(kind::Disconnected{}), "Disconnected from server", 6, "Disconnected"},
    {MAKE(kind::Maintenance{}), "Server is in maintenance mode", 11, "Maintenance"},
    {MAKE(kind::NoRemote{}), "No remote configured", 14, "NoRemote"},
    {MAKE(kind::NotAuthenticated{}), "Not authenticated", 12, "NotAuthenticated"},
    {MAKE(kind::NotAuthorized{}), "Not authorized to access repository", 7, "NotAuthorized"},
    {MAKE(kind::NotConnected{"offline"}), "Not connected to remote: offline", 17, R"(NotConnected { reason: "offline" })"},
    {MAKE(kind::NotSupported{"op"}), "Operation not supported: op", 18, R"(NotSupported { operation: "op" })"},
    {MAKE(kind::PayloadNotFound{}),
     "Payload not found: 0000000000000000000000000000000000000000000000000000000000000000", 4,
     "PayloadNotFound(0000000000000000000000000000000000000000000000000000000000000000)"},
    {MAKE(kind::SlowDown{}), "Store overloaded, slow down", 5, "SlowDown"},
    {MAKE(kind::AlreadyLinked{}), "Target repository is already used in a layer", 19, "AlreadyLinked"},
    {MAKE(kind::BranchAdvanced{}), "Branch has been advanced by another instance, sync and re-stage to commit", 22,
     "BranchAdvanced"},
    {MAKE(kind::BranchAlreadyExists{"main"}), "Branch main already exists, use switch instead", 40,
     R"(BranchAlreadyExists { branch: "main" })"},
    {MAKE(kind::BranchNotFound{"dev"}), "branch not found: dev", 34, R"(BranchNotFound { branch: "dev" })"},
    {MAKE(kind::Conflict{"x.txt"}), "Unable to commit when x.txt is still in conflict", 23, R"(Conflict { path: "x.txt" })"},
    {MAKE(kind::DeleteCurrent{"b"}), "Cannot delete the current branch: b", 43, R"(DeleteCurrent { branch: "b" })"},
    {MAKE(kind::DeleteDefault{"b"}), "Unable to delete default branch: b", 44, R"(DeleteDefault { branch: "b" })"},
    {MAKE(kind::DeleteProtected{"b"}), "Unable to delete a protected branch: b", 42, R"(DeleteProtected { branch: "b" })"},
    {MAKE(kind::Divergent{}), "Branch history is divergent", 46, "Divergent"},
    {MAKE(kind::FileNotFound{"f"}), "file not found: f", 3, R"(FileNotFound { resource: "f" })"},
    {MAKE(kind::IdenticalMetadata{}), "New metadata was identical to original", 35, "IdenticalMetadata"},
    {MAKE(kind::LayerNotFound{}), "Layer not found", 20, "LayerNotFound"},
    {MAKE(kind::LinkPathNotFound{"l"}), "Link not found at path: l", 24, R"(LinkPathNotFound { path: "l" })"},
    {MAKE(kind::LocalModifications{}), "Local modifications prevent synchronization", 39, "LocalModifications"},
    {MAKE(kind::LockNotFound{}), "lock does not exist", 8, "LockNotFound"},
    {MAKE(kind::LockNotOwned{}), "resource locked by somebody else", 9, "LockNotOwned"},
    {MAKE(kind::MaxHistorySearchDepth{}), "Branch history has reached maximum search depth", 47, "MaxHistorySearchDepth"},
    {MAKE(kind::NotALayer{"p"}), "Path is not a layer: p", 37, R"(NotALayer { path: "p" })"},
    {MAKE(kind::NotALink{"p"}), "Path is not a link: p", 25, R"(NotALink { path: "p" })"},
    {MAKE(kind::NothingStaged{}), "Nothing staged for commit", 21, "NothingStaged"},
    {MAKE(kind::RepositoryAlreadyExists{"/r"}), "Repository already exist in path /r", 41,
     R"(RepositoryAlreadyExists { path: "/r" })"},
    {MAKE(kind::RepositoryNotFound{"repo"}), "Repository not found: repo", 45,
     R"(RepositoryNotFound { repository: "repo" })"},
    {MAKE(kind::SharedStoreNotFound{"/s"}), "A shared store was supposed to exist at /s", 10,
     R"(SharedStoreNotFound { path: "/s" })"},
    {MAKE(kind::TokenNotFound{}), "No token stored", 36, "TokenNotFound"},
    {MAKE(kind::MissingIdentity{}),
     "No commit identity configured; pass --identity or set identity in .varn/config.toml", 48, "MissingIdentity"},
};

}  // namespace

TEST(Kinds, EveryKindHasItsTextCodeAndDebugForm) {
    ASSERT_EQ(std::size(kCases), kKindCount - 1);
    std::set<int32_t> codes;
    for (size_t i = 0; i < std::size(kCases); ++i) {
        const auto& c = kCases[i];
        AnyError e = c.make();
        EXPECT_EQ(static_cast<size_t>(e.kind()), i) << c.display;  // declaration order
        EXPECT_EQ(e.to_string(), c.display);
        e.push_location(Location("x", 1, 1, make_shared_text("context never shown")));
        EXPECT_EQ(e.to_string(), c.display);
        EXPECT_EQ(e.interface_code(), c.code) << c.display;
        std::string debug = e.debug_string();
        std::string expected_prefix = std::string(kind_name(e.kind())) + "(Traced { inner: " + c.debug_inner + ", trace: ";
        EXPECT_EQ(debug.rfind(expected_prefix, 0), 0u) << debug;
        codes.insert(c.code);
    }
    EXPECT_EQ(codes.size(), std::size(kCases));  // codes are distinct
    for (int32_t unused : {0, 27, 28, 29, 32, -1}) EXPECT_EQ(codes.count(unused), 0u) << unused;
    EXPECT_EQ(interface_code(Kind::Internal), -1);
}

TEST(Kinds, PayloadsPrintInTextForm) {
    AnyError p = error(kind::PayloadNotFound{kHash});
    EXPECT_EQ(p.to_string(), "Payload not found: " + kHashHex);
    varn_base::AddressContext ctx;
    ctx.bytes[15] = 0xab;
    AnyError a = error(kind::AddressNotFound{varn_base::Address{kHash, ctx}});
    EXPECT_EQ(a.to_string(), "Address not found: " + kHashHex + "-000000000000000000000000000000ab");
}

TEST(Kinds, DebugOfAFreshPayloadFreeKind) {
    AnyError e = error(kind::NothingStaged{});
    const uint32_t line = __LINE__ - 1;
    const auto& l = e.trace().locations()[0];
    EXPECT_EQ(e.debug_string(),
              fmt::format("NothingStaged(Traced {{ inner: NothingStaged, trace: Trace {{ locations: [Location {{ file: "
                          "\"varn-error-set/tests/kinds_test.cpp\", line: {}, column: {}, context: None }}], overflow: "
                          "false }} }})",
                          line, l.column));
}

TEST(Kinds, InternalDebugShowsItsSource) {
    AnyError e = AnyError::internal("boom");
    EXPECT_EQ(e.debug_string().rfind(R"(Internal(Traced { inner: Internal { source: StringError("boom") }, trace: )", 0), 0u);
}

TEST(Kinds, TypeIdentitiesAreDistinct) {
    std::set<const void*> ids;
    for (size_t i = 0; i < kKindCount; ++i) ids.insert(kind_type_id(static_cast<Kind>(i)).key);
    ids.insert(type_id_of<StringError>().key);
    EXPECT_EQ(ids.size(), kKindCount + 1);
    Kind k;
    EXPECT_TRUE(kind_of_type_id(kind_type_id(Kind::Conflict), k));
    EXPECT_EQ(k, Kind::Conflict);
    EXPECT_FALSE(kind_of_type_id(type_id_of<StringError>(), k));
}
