#include <gtest/gtest.h>

#include "varn/error_detail.hpp"
#include "varn_credential/error.hpp"
#include "varn_revision/error.hpp"
#include "varn_storage/error.hpp"
#include "varn_transport/error.hpp"

using namespace varn_revision;
using varn::VarnErrorDetail;
using varn_error_set::Kind;
using varn_error_set::forward_error;
using varn_error_set::forward_into;

namespace {

template <class Set>
std::vector<std::string_view> names() {
    std::vector<std::string_view> out;
    for (Kind k : Set::members) out.push_back(varn_error_set::kind_name(k));
    return out;
}

// Every 45-kind module set, as plain functions so that the all-pairs test
// instantiates each set once, not once per pair.
struct FullSet {
    std::string_view name;
    varn_error_set::ErrorValue (*make_missing_identity)();
    varn_error_set::ErrorValue (*move_here)(varn_error_set::ErrorValue&&);
};

template <class S>
FullSet full_set() {
    return FullSet{
        S::name,
        []() -> varn_error_set::ErrorValue { return S(error(kind::MissingIdentity{})); },
        [](varn_error_set::ErrorValue&& e) -> varn_error_set::ErrorValue {
            return forward_error<S>(std::move(e), "moving");
        },
    };
}

const FullSet kFullSets[] = {
    full_set<EngineError>(),       full_set<CommitError>(),       full_set<FileInfoError>(),
    full_set<BranchPointError>(),  full_set<BranchInfoError>(),   full_set<RepositoryError>(),
    full_set<FileLockError>(),     full_set<PushError>(),         full_set<RevisionDiffError>(),
    full_set<RealizeError>(),      full_set<CloneError>(),        full_set<HistoryError>(),
    full_set<StageError>(),        full_set<BranchError>(),       full_set<MergeError>(),
    full_set<BranchCreateError>(), full_set<LinkError>(),         full_set<LayerError>(),
    full_set<DirtyError>(),        full_set<ResetError>(),        full_set<RevisionInfoError>(),
    full_set<LockStatusError>(),   full_set<StatusError>(),       full_set<UnstageError>(),
};

}  // namespace

TEST(ModuleSets, DeclarationOrders) {
    auto commit = names<CommitError>();
    EXPECT_EQ(std::vector<std::string_view>(commit.begin(), commit.begin() + 5),
              (std::vector<std::string_view>{"NothingStaged", "BranchAdvanced", "Conflict", "MissingIdentity", "NotFound"}));
    EXPECT_EQ(commit[43], "TokenNotFound");
    auto layer = names<LayerError>();
    EXPECT_EQ(layer[12], "WriteRequired");
    EXPECT_EQ(layer[13], "AddressNotFound");
    EXPECT_EQ(layer[43], "MissingIdentity");
    // After the leading kinds the rest follow alphabetically, ignoring case.
    auto dirty = names<DirtyError>();
    EXPECT_EQ(dirty[18], "SlowDown");
    EXPECT_EQ(dirty[19], "AlreadyLinked");
    auto status = names<StatusError>();
    EXPECT_EQ(status[20], "NotSupported");
    EXPECT_EQ(status[21], "BranchAdvanced");
    auto info = names<BranchInfoError>();
    auto pos = [&](std::string_view n) { return std::find(info.begin(), info.end(), n) - info.begin(); };
    EXPECT_LT(pos("NodeNotFound"), pos("NoRemote"));
    EXPECT_LT(pos("NothingStaged"), pos("NotSupported"));
    EXPECT_EQ(names<EngineError>()[8], "InvalidNodeHierarchy");
    EXPECT_EQ(LoginError::members.size(), 11u);
    EXPECT_EQ(names<varn_storage::StorageError>()[2], "SlowDown");
    EXPECT_EQ(varn_storage::FragmentError::members.size(), 13u);
    EXPECT_EQ(MetadataError::members.size(), 19u);
    EXPECT_EQ(SharedStoreError::members.size(), 14u);
    EXPECT_EQ(FileLockQueryError::members.size(), 12u);
    EXPECT_EQ(UserInfoError::members.size(), 10u);
    EXPECT_EQ(varn_transport::TransportError::members.size(), 10u);
}

TEST(ModuleSets, EveryKindSurvivesMovesBetweenFullSets) {
    for (const auto& from : kFullSets) {
        for (const auto& to : kFullSets) {
            auto moved = to.move_here(from.make_missing_identity());
            EXPECT_TRUE(moved.is<kind::MissingIdentity>()) << from.name << " -> " << to.name;
            EXPECT_EQ(moved.to_string(),
                      "No commit identity configured; pass --identity or set identity in .varn/config.toml");
            EXPECT_EQ(moved.trace().size(), 2u);
        }
    }
}

TEST(ModuleSets, KindsALoginErrorLacksBecomeInternal) {
    StageError e = error(kind::NodeNotFound{});
    LoginError l = forward_error<LoginError>(std::move(e), "logging in");
    EXPECT_EQ(l.kind(), Kind::Internal);
    EXPECT_EQ(l.to_string(), "logging in: Node not found");
    EXPECT_EQ(l.index(), 10u);

    LoginError t = error(kind::TokenNotFound{});
    RepositoryError r = forward_error<RepositoryError>(std::move(t), "opening");
    EXPECT_TRUE(r.is<kind::TokenNotFound>());
}

TEST(ModuleSets, StorageSetsKeepOrLoseKindsByMembership) {
    varn_storage::FragmentError f = error(kind::NotConnected{"R"});
    auto s = forward_error<varn_storage::StorageError>(std::move(f), "C");
    EXPECT_EQ(s.kind(), Kind::Internal);  // StorageError has no NotConnected
    EXPECT_EQ(s.to_string(), "C: Not connected to remote: R");
    ASSERT_NE(s.source_object(), nullptr);
    EXPECT_EQ(s.source_object()->type_id(), varn_error_set::kind_type_id(Kind::NotConnected));

    StoreError st = error(kind::NotConnected{"R"});
    auto c = forward_error<CommitError>(std::move(st), "committing");
    EXPECT_TRUE(c.is<kind::NotConnected>());
    EXPECT_EQ(c.trace().size(), 2u);

    varn_storage::StorageError nf = error(kind::NotFound{});
    StoreError nf2 = error(kind::NotFound{});
    EXPECT_EQ(nf.to_string(), "Not found");
    EXPECT_EQ(nf2.to_string(), "Not found");
    EXPECT_EQ(nf.debug_string().rfind("NotFound(Traced", 0), 0u);
    EXPECT_EQ(nf.source_object(), nullptr);

    varn_transport::TransportError te = error(kind::SlowDown{});
    auto fe = forward_error<varn_storage::FragmentError>(std::move(te), "fetching");
    EXPECT_TRUE(fe.is<kind::SlowDown>());

    // a pack store failure moves by member type: its Internal is unwrapped
    auto pack = varn_storage::PackStoreError::internal("pack missing");
    const auto* src = pack.source_object();
    auto local = forward_error<varn_storage::LocalStoreError>(std::move(pack), "reading pack");
    EXPECT_EQ(local.source_object(), src);
    EXPECT_EQ(local.to_string(), "reading pack: pack missing");
}

TEST(ModuleSets, WholeSetWrappedAsForeignSource) {
    UserInfoError u = error(kind::NotAuthenticated{});
    auto w = varn_error_set::foreign_error(std::move(u), "Failed to resolve user id from user name");
    FileLockQueryError q = std::move(w);
    EXPECT_EQ(q.kind(), Kind::Internal);
    EXPECT_EQ(q.to_string(), "Failed to resolve user id from user name: Not authenticated");
    EXPECT_EQ(q.source_object()->type_id(), varn_error_set::type_id_of<UserInfoError>());
    EXPECT_EQ(q.source_object()->source(), nullptr);

    auto m = varn_storage::MutableStoreError::internal("disk gone");
    varn_storage::StorageError s =
        varn_error_set::foreign_error(std::move(m), "Failed to create data store for repository");
    EXPECT_EQ(s.to_string(), "Failed to create data store for repository: disk gone");
    ASSERT_NE(s.source_object()->source(), nullptr);  // the wrapped set's own Internal source
    EXPECT_EQ(s.source_object()->source()->display(), "disk gone");

    varn_credential::TokenStoreError t = error(kind::TokenNotFound{});
    EXPECT_EQ(t.to_string(), "No token stored");
}

TEST(ModuleSets, ConflictPathSurvivesThreeSets) {
    CommitError e = error(kind::Conflict{"P"});
    auto a = forward_error<MergeError>(std::move(e), "1");
    auto b = forward_error<StageError>(std::move(a), "2");
    auto c = forward_error<EngineError>(std::move(b), "3");
    ASSERT_TRUE(c.is<kind::Conflict>());
    EXPECT_EQ(*c.text(), "P");
    EXPECT_EQ(c.trace().size(), 4u);
}

TEST(InterfaceDetail, FromErrorCopiesCodeTextAndTraceOldestFirst) {
    struct Case {
        EngineError (*make)();
        int32_t code;
    };
    const Case cases[] = {
        {[] { return EngineError::internal("x"); }, -1},
        {[] { return EngineError(error(kind::MissingIdentity{})); }, 48},
        {[] { return EngineError(error(kind::InvalidArguments{"a"})); }, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(VarnErrorDetail::from_error(c.make()).errorCode, c.code);

    EngineError e = EngineError::internal("M");
    e.push_location(varn_error_set::Location("a.cpp", 3, 4, varn_error_set::make_shared_text("C")));
    auto d = VarnErrorDetail::from_error(e);
    EXPECT_EQ(d.message, "C: M");
    EXPECT_EQ(d.message.data()[d.message.size()], '\0');
    ASSERT_EQ(d.traceLocations.size(), 2u);
    EXPECT_TRUE(d.traceLocations[0].context.empty());
    EXPECT_EQ(d.traceLocations[0].line, EngineError::declaration_site().line);
    EXPECT_EQ(d.traceLocations[1].file, "a.cpp");
    EXPECT_EQ(d.traceLocations[1].column, 4u);
    EXPECT_EQ(d.traceLocations[1].context, "C");

    auto ok = VarnErrorDetail::success();
    EXPECT_EQ(ok.errorCode, 0);
    EXPECT_TRUE(ok.message.empty());
    EXPECT_TRUE(ok.traceLocations.empty());
}

TEST(InterfaceDetail, ReleaseIsIdempotent) {
    auto d = VarnErrorDetail::from_error(EngineError::internal("M"));
    d.release();
    EXPECT_TRUE(d.message.empty());
    EXPECT_EQ(d.traceLocations.capacity(), 0u);
    d.release();  // frees nothing the second time
    EXPECT_TRUE(d.message.empty());
    EXPECT_TRUE(d.traceLocations.empty());
}
