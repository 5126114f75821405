#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "varn/calls.hpp"
#include "varn/events.hpp"

namespace {

// The tags in kind order: the position of a tag is its kind number.
constexpr const char* kTags =
    "progress error complete metadata log end maintenance authUrl authUserInfo authUserToken "
    "authIdentity branchCreate branchMultipleInstance branchArchive branchListBegin branchListEntry "
    "branchListEnd branchMergeAbortBegin branchMergeAbortEnd branchInfo branchDiffBegin "
    "branchDiffChangeBegin branchDiffChange branchDiffChangeEnd branchDiffConflictBegin "
    "branchDiffConflict branchDiffConflictEnd branchDiffEnd branchLatestListEntry "
    "branchMergeConflictFile branchMergeLinkSkipped branchMergeUnresolveFile "
    "branchMergeUnresolveRevision branchMergeIntoFileBegin branchMergeIntoFile "
    "branchMergeIntoFileEnd branchMergeIntoFragmentBegin branchMergeIntoFragmentProgress "
    "branchMergeIntoFragmentEnd branchMergeIntoRevision branchMergeIntoSyncBegin "
    "branchMergeIntoSyncEnd branchMergeResolveFile branchMergeResolveRevision branchMergeStartBegin "
    "branchMergeStartEnd cherryPickStartBegin cherryPickStartEnd cherryPickAbortBegin "
    "cherryPickAbortEnd cherryPickConflictFile cherryPickUnresolveFile cherryPickUnresolveRevision "
    "cherryPickResolveFile cherryPickResolveRevision revertStartBegin revertStartEnd "
    "revertAbortBegin revertAbortEnd revertResolveFile revertResolveRevision revertConflictFile "
    "revertUnresolveFile revertUnresolveRevision branchProtect branchPush "
    "branchPushRevisionUpdateBegin branchPushRevisionUpdateEnd branchPushFragmentBegin "
    "branchPushFragmentProgress branchPushFragmentEnd branchPushBranchCreateBegin "
    "branchPushBranchCreateEnd branchPushRevisionPushBegin branchPushRevisionPushUpdate "
    "branchPushRevisionPushEnd branchReset branchSwitchBegin branchSwitchEnd branchUnprotect "
    "fileInfo fileDiff fileHash fileHistory fileWrite fileObliterate fileDump fileDependencyAddBegin "
    "fileDependencyAddEntry fileDependencyAddEnd fileDependencyRemoveBegin fileDependencyRemoveEntry "
    "fileDependencyRemoveEnd fileDependencyListBegin fileDependencyListFile fileDependencyListEntry "
    "fileDependencyListFileEnd fileDependencyListEnd fileResetBegin fileResetProgress fileResetEnd "
    "fileResetFile filterExclude fileStageBegin fileStageProgress fileStageEnd fileStageRevision "
    "fileStageFile fileUnstageBegin fileUnstageProgress fileUnstageEnd fileUnstageRevision "
    "fileUnstageFile fragmentWrite layerAdd layerEntry layerRemove layerStagedEntry linkChange "
    "linkEntry lockFileAcquireBegin lockFileAcquire lockFileStatusBegin lockFileStatus "
    "lockFileQueryBegin lockFileQuery lockFileReleaseBegin lockFileRelease metadataClearFile "
    "metadataClearRevision pathIgnore repositoryCreate repositoryCloneBegin repositoryCloneProgress "
    "repositoryCloneEnd dependencyResolveBegin dependencyResolveItem dependencyResolveEnd "
    "repositoryData repositoryConfigGet repositoryDumpBegin repositoryDumpEnd repositoryListEntry "
    "repositoryInstance repositoryVerifyStateBegin repositoryVerifyStateEnd repositoryVerifyFragment "
    "repositoryVerifyFragmentMatch repositoryVerifyFragmentRemote repositoryStateDump "
    "repositoryStateDumpNode repositoryStatusRevision repositoryStatusFile repositoryStatusCount "
    "repositoryStatusSummary repositoryStoreImmutableQuery revisionCommitBegin "
    "revisionCommitProgress revisionCommitEnd revisionCommitRevision revisionInfo revisionInfoDelta "
    "revisionDiffFile revisionFind revisionHistory revisionHistoryEntry revisionRestoreFileBegin "
    "revisionRestoreFile revisionRestoreFileEnd revisionRestoreFragmentBegin "
    "revisionRestoreFragmentProgress revisionRestoreFragmentEnd revisionRestoreRevision "
    "revisionRestoreSyncBegin revisionRestoreSyncEnd revisionResolve revisionSyncTarget "
    "revisionSyncFile revisionSyncProgress revisionSyncRevision revisionBisect "
    "notificationBranchCreated notificationBranchDeleted notificationBranchPushed "
    "notificationResourceLocked notificationResourceUnlocked notificationSubscribed "
    "notificationUnsubscribed sharedStoreCreate sharedStoreInfo linkStagedEntry storageOpened "
    "storagePutItemComplete storageGetHeader storageGetData storageGetItemComplete "
    "storageGetMetadataItemComplete storageCopyItemComplete storageObliterateItemComplete "
    "storageUploadItemComplete revisionTreeLoaded revisionTreeResolvePathComplete revisionTreeChild "
    "revisionTreeNodeInfo revisionTreeNodePath revisionTreeAddComplete revisionTreeDeleteComplete "
    "revisionTreeModifyComplete revisionTreeMoveComplete revisionTreeMetadataSetComplete "
    "revisionTreeMetadataGetComplete revisionTreeCommitComplete revisionTreeCloseComplete "
    "revisionTreeListChildrenBegin revisionTreeInfo storageMutableLoadItemComplete "
    "storageMutableStoreItemComplete storageMutableCompareAndSwapItemComplete "
    "storageMutableListEntry storageMutableListItemComplete evictionBegin evictionProgress "
    "evictionEnd compactionBegin compactionProgress compactionEnd revisionTreeBatchComplete ";

std::vector<std::string> split(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// "Varn" + tag with its first letter upper-cased + suffix.
std::string record_name(std::string tag, std::string_view suffix) {
    tag[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(tag[0])));
    return "Varn" + tag + std::string(suffix);
}

// "lock::file_acquire" from "LockFileAcquire": the first word in lower case
// ("Lock" for the LockFile area), two colons, the rest in snake_case.
std::string derived_call_name(std::string_view member) {
    size_t first_end = 1;
    while (first_end < member.size() && std::islower(static_cast<unsigned char>(member[first_end]))) ++first_end;
    std::string out;
    for (size_t i = 0; i < member.size(); ++i) {
        const char c = member[i];
        if (std::isupper(static_cast<unsigned char>(c))) {
            if (i == first_end) out += "::";
            else if (i > 0) out += '_';
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

TEST(EventKinds, TagsAndNumbersFollowTheKindTable) {
    const auto tags = split(kTags);
    ASSERT_EQ(tags.size(), 227u);
    ASSERT_EQ(varn::kEventKindCount, 227u);
    ASSERT_EQ(varn::event_kinds().size(), 227u);
    std::set<std::string> seen;
    for (uint32_t n = 0; n < tags.size(); ++n) {
        const auto& info = varn::event_kinds()[n];
        EXPECT_EQ(info.tag, tags[n]) << n;
        EXPECT_EQ(info.record->name, record_name(tags[n], "EventData")) << n;
        EXPECT_TRUE(seen.insert(tags[n]).second) << tags[n];
        EXPECT_GE(tags[n].size(), 3u);
        EXPECT_LE(tags[n].size(), 40u);
        EXPECT_EQ(varn::event_kind_from_tag(tags[n]), static_cast<varn::VarnEventKind>(n));
    }
    EXPECT_EQ(varn::event_kind_from_tag("Progress"), std::nullopt);
    EXPECT_EQ(varn::event_kind_from_tag(""), std::nullopt);
}

TEST(EventKinds, PayloadTypesCarryTheirKind) {
    EXPECT_EQ(varn::VarnBranchMultipleInstanceEventData::kEventKind, static_cast<varn::VarnEventKind>(12));
    EXPECT_EQ(varn::VarnFilterExcludeEventData::kEventKind, static_cast<varn::VarnEventKind>(102));
    EXPECT_EQ(varn::VarnFragmentWriteEventData::kEventKind, static_cast<varn::VarnEventKind>(113));
    EXPECT_EQ(varn::VarnLinkStagedEntryEventData::kEventKind, static_cast<varn::VarnEventKind>(190));
    EXPECT_EQ(varn::VarnRevisionTreeBatchCompleteEventData::kEventKind, static_cast<varn::VarnEventKind>(226));
    varn::VarnEvent e = varn::VarnRevertUnresolveRevisionEventData{};
    EXPECT_EQ(e.tag(), "revertUnresolveRevision");
    EXPECT_NE(e.get_if<varn::VarnRevertUnresolveRevisionEventData>(), nullptr);
    EXPECT_EQ(e.get_if<varn::VarnRevertResolveRevisionEventData>(), nullptr);
}

TEST(EventKinds, TwelvePlaceholderRecordsHoldOnlyUnused) {
    std::vector<uint32_t> placeholders;
    for (uint32_t n = 0; n < varn::kEventKindCount; ++n) {
        const auto& fields = varn::event_kinds()[n].record->fields;
        if (fields.size() == 1 && fields[0].key == "unused") {
            EXPECT_EQ(fields[0].type, varn::FieldType::U32);
            placeholders.push_back(n);
        }
    }
    EXPECT_EQ(placeholders, (std::vector<uint32_t>{0, 5, 18, 20, 23, 26, 27, 49, 58, 141, 144, 156}));
}

TEST(CommandKinds, NamesRecordsAndCallNames) {
    ASSERT_EQ(varn::command_kinds().size(), 138u);
    size_t with_entry = 0;
    for (uint32_t n = 0; n < varn::kCommandKindCount; ++n) {
        const auto& info = varn::command_kinds()[n];
        EXPECT_EQ(info.record->name, "Varn" + std::string(info.name) + "Args");
        EXPECT_EQ(varn::command_kind_from_name(info.name), static_cast<varn::VarnCommandKind>(n));
        if (!info.call_name.empty()) {
            ++with_entry;
            EXPECT_EQ(info.call_name, derived_call_name(info.name)) << info.name;
        }
    }
    EXPECT_EQ(with_entry, 32u);
    EXPECT_EQ(varn::kind_info(varn::VarnCommandKind::LockFileAcquire).call_name, "lock::file_acquire");
    EXPECT_EQ(varn::kind_info(varn::VarnCommandKind::BranchMergeResolveMine).call_name, "branch::merge_resolve_mine");
    EXPECT_EQ(varn::kind_info(varn::VarnCommandKind::RevisionTreeAdd).name, "RevisionTreeAdd");
    EXPECT_EQ(static_cast<int>(varn::VarnCommandKind::RevisionTreeAdd), 137);
    EXPECT_EQ(static_cast<int>(varn::VarnCommandKind::RepositoryClone), 63);
    EXPECT_EQ(static_cast<int>(varn::VarnCommandKind::StorageOpen), 115);
}
