#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn/calls.hpp"
#include "varn/events.hpp"
#include "varn/json.hpp"

using namespace varn;

namespace {

std::string json_of(const VarnEvent& e) {
    auto r = to_json(e);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r.value_or("");
}

std::string json_of(const VarnCommand& c) {
    auto r = to_json(c);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r.value_or("");
}

std::string string_json(std::string_view text) {
    std::string out;
    auto r = append_json_string(out, text);
    EXPECT_TRUE(r.has_value());
    return out;
}

varn_base::Hash counting_hash(uint8_t from) {
    varn_base::Hash h;
    for (size_t i = 0; i < h.bytes.size(); ++i) h.bytes[i] = static_cast<uint8_t>(from + i);
    return h;
}

}  // namespace

TEST(JsonString, EscapesControlBytesQuoteAndBackslashOnly) {
    const char* kShort[0x20] = {};
    kShort['\b'] = "\\b";
    kShort['\t'] = "\\t";
    kShort['\n'] = "\\n";
    kShort['\f'] = "\\f";
    kShort['\r'] = "\\r";
    constexpr char kHex[] = "0123456789abcdef";
    for (int c = 0; c < 0x20; ++c) {
        std::string expected = kShort[c] ? kShort[c] : std::string("\\u00") + kHex[c >> 4] + kHex[c & 15];
        EXPECT_EQ(string_json(std::string(1, static_cast<char>(c))), "\"" + expected + "\"") << c;
    }
    const struct {
        std::string_view in, out;
    } kCases[] = {
        {"\"", R"("\"")"},
        {"\\", R"("\\")"},
        {"\x7f", "\"\x7f\""},
        {"/", "\"/\""},
        {"a b", "\"a b\""},
        {"\xc3\xa9\xe6\xbc\xa2\xf0\x9f\x8e\x89", "\"\xc3\xa9\xe6\xbc\xa2\xf0\x9f\x8e\x89\""},
        {std::string_view("a\0b", 3), "\"a\\u0000b\""},
        {"", "\"\""},
    };
    for (const auto& c : kCases) EXPECT_EQ(string_json(c.in), c.out) << c.in;
}

TEST(JsonString, InvalidUtf8FailsWithTheDecoderText) {
    const struct {
        std::string_view in;
        std::string_view message;
    } kCases[] = {
        {"\xff\xfe", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"ab\xc3", "incomplete utf-8 byte sequence from index 2"},
        {"\xe2\x82", "incomplete utf-8 byte sequence from index 0"},
        {"xy\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 2"},
        {"a\xe2\x28\xa1", "invalid utf-8 sequence of 1 bytes from index 1"},
        {"\xe2\x82\x28", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"\xf0\x9f\x98\x28", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xc3\x28", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
        {"\xf0\x8f\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
        {"\xf5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"ok \xc3\xa9 then \xa9", "invalid utf-8 sequence of 1 bytes from index 11"},
    };
    for (const auto& c : kCases) {
        std::string out = "kept";
        auto r = append_json_string(out, c.in);
        ASSERT_FALSE(r.has_value()) << c.in;
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(out, "kept");
        EXPECT_EQ(check_utf8(c.in).error().message, c.message);
    }
    EXPECT_TRUE(check_utf8("\xf4\x8f\xbf\xbf \xef\xbf\xbf").has_value());
}

TEST(EventJson, EnvelopeAndGenericRecords) {
    EXPECT_EQ(json_of(VarnProgressEventData{7}), R"({"data":{"unused":7},"tagName":"progress"})");
    EXPECT_EQ(json_of(VarnCompleteEventData{}),
              R"({"data":{"error":{"errorCode":0,"message":"","traceLocations":[]},"status":0},"tagName":"complete"})");

    VarnCompleteEventData failed;
    failed.status = -3;
    failed.error.errorCode = -1;
    failed.error.message = "M";
    failed.error.traceLocations.push_back({"a.cpp", 3, 4, "C"});
    EXPECT_EQ(json_of(failed),
              R"({"data":{"error":{"errorCode":-1,"message":"M","traceLocations":[{"column":4,"context":"C","file":"a.cpp","line":3}]},"status":-3},"tagName":"complete"})");

    // A sender's "-1" error type is the unsigned 32-bit 0xFFFFFFFF.
    VarnErrorEventData error{static_cast<uint32_t>(-1), "boom"};
    EXPECT_EQ(json_of(error), R"({"data":{"errorInner":"boom","errorType":4294967295},"tagName":"error"})");

    VarnLogEventData log{VarnLogLevel::Info, 2, UINT64_MAX, "here", "msg"};
    EXPECT_EQ(json_of(log),
              R"({"data":{"category":2,"level":"info","location":"here","message":"msg","timestamp":18446744073709551615},"tagName":"log"})");
}

TEST(EventJson, MetadataValues) {
    const struct {
        VarnMetadata value;
        std::string data;
    } kCases[] = {
        {VarnMetadata::numeric(UINT64_MAX), R"({"data":18446744073709551615,"tagName":"numeric"})"},
        {VarnMetadata::boolean(2), R"({"data":true,"tagName":"boolean"})"},
        {VarnMetadata::boolean(0), R"({"data":false,"tagName":"boolean"})"},
        {VarnMetadata::binary({}), R"({"data":[],"tagName":"binary"})"},
        {VarnMetadata::binary({0, 127, 255}), R"({"data":[0,127,255],"tagName":"binary"})"},
        {VarnMetadata::string("s"), R"({"data":"s","tagName":"string"})"},
        {VarnMetadata::context({}), R"({"data":"00000000000000000000000000000000","tagName":"context"})"},
        {VarnMetadata::address({}), "{\"data\":\"" + std::string(64, '0') + "-" + std::string(32, '0') +
                                        "\",\"tagName\":\"address\"}"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(json_of(VarnMetadataEventData{"k", c.value}),
                  R"({"data":{"key":"k","value":)" + c.data + R"(},"tagName":"metadata"})");
    }
}

TEST(EventJson, FixedSizeValuesAndEnumerations) {
    VarnRevisionTreeInfoEventData info;
    info.parent[0] = counting_hash(0);
    info.creationTimestamp = -5;
    info.errorCode = VarnErrorCode::AddressNotFound;
    std::string first;
    for (int i = 0; i < 32; ++i) first += fmt::format("{:02x}", i);
    EXPECT_EQ(json_of(info),
              R"({"data":{"authorIdentity":"","creationTimestamp":-5,"errorCode":"AddressNotFound","id":0,"metadataKeyCount":0,"parent":[")" +
                  first + "\",\"" + std::string(64, '0') + R"("],"repository":")" + std::string(32, '0') +
                  R"(","revision":")" + std::string(64, '0') + R"("},"tagName":"revisionTreeInfo"})");

    VarnBranchListBeginEventData location;
    location.location = static_cast<VarnBranchLocation>(7);
    EXPECT_EQ(json_of(location), R"({"data":{"location":"local"},"tagName":"branchListBegin"})");
    location.location = VarnBranchLocation::Remote;
    EXPECT_EQ(json_of(location), R"({"data":{"location":"remote"},"tagName":"branchListBegin"})");

    VarnRepositoryStatusFileEventData file;
    file.type = static_cast<VarnNodeType>(9);
    file.flagStaged = 2;
    auto text = json_of(file);
    EXPECT_NE(text.find(R"("type":"link")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("flagStaged":true)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("action":"keep")"), std::string::npos) << text;

    VarnStoragePutItemCompleteEventData put;
    EXPECT_NE(json_of(put).find(R"("errorCode":"None")"), std::string::npos);

    VarnRepositoryInstanceEventData instance;
    instance.instanceId.data.fill(255);
    EXPECT_NE(json_of(instance).find(R"("instanceId":{"data":[255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255]})"),
              std::string::npos);

    // A one-byte flag and a boolean side by side: a number and a literal.
    VarnRevisionResolveEventData resolve;
    resolve.remote = 2;
    EXPECT_NE(json_of(resolve).find(R"("remote":2)"), std::string::npos);
    VarnRevisionSyncFileEventData sync_file;
    sync_file.flagFile = 1;
    VarnRevisionInfoDeltaEventData delta;
    delta.flagFile = 1;
    EXPECT_NE(json_of(sync_file).find(R"("flagFile":1)"), std::string::npos);
    EXPECT_NE(json_of(delta).find(R"("flagFile":true)"), std::string::npos);

    VarnFragmentWriteEventData fragment{{1, 2, 3}, 1};
    EXPECT_EQ(json_of(fragment),
              R"({"data":{"deduplicated":1,"fragment":{"flags":1,"size_content":3,"size_payload":2}},"tagName":"fragmentWrite"})");
}

TEST(EventJson, OneBadTextFailsTheWholeEvent) {
    VarnNotificationResourceLockedEventData locked;
    locked.userId = "u";
    locked.paths = {"a", "b\xff"};
    std::string out = "before";
    auto r = append_json(out, VarnEvent(locked));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "invalid utf-8 sequence of 1 bytes from index 1");
    EXPECT_EQ(out, "before");

    VarnBranchSwitchBeginEventData sw;
    sw.branch.name = "\xc3";
    EXPECT_EQ(to_json(VarnEvent(sw)).error().message, "incomplete utf-8 byte sequence from index 0");

    VarnMaintenanceEventData m{"\xff\xfe"};
    EXPECT_FALSE(append_data_json(out, VarnEvent(m)).has_value());
    EXPECT_EQ(out, "before");
}

TEST(EventJson, DataAloneIsThePayloadObject) {
    std::string out;
    ASSERT_TRUE(append_data_json(out, VarnEvent(VarnRevisionHistoryEventData{})).has_value());
    EXPECT_EQ(out, R"({"branch":")" + std::string(32, '0') + R"(","repository":")" + std::string(32, '0') + "\"}");
}

TEST(CallJson, GoldenTexts) {
    EXPECT_EQ(json_of(VarnLayerListArgs{}), R"({"LayerList":{}})");
    EXPECT_EQ(json_of(VarnLayerListStagedArgs{}), R"({"LayerListStaged":{}})");
    EXPECT_EQ(json_of(VarnLinkListArgs{}), R"({"LinkList":{}})");
    EXPECT_EQ(json_of(VarnRepositoryFlushArgs{}), R"({"RepositoryFlush":{}})");
    EXPECT_EQ(json_of(VarnAuthClearArgs{}), R"({"AuthClear":{"_unused":0}})");
    EXPECT_EQ(json_of(VarnBranchPushArgs{}), R"({"BranchPush":{"branch":"","fast_forward_merge":0}})");
    EXPECT_EQ(json_of(VarnBranchPushArgs{"main", 2}), R"({"BranchPush":{"branch":"main","fast_forward_merge":2}})");
    EXPECT_EQ(json_of(VarnLinkUpdateArgs{}), R"({"LinkUpdate":{"link_path":"","pin":""}})");
    EXPECT_EQ(json_of(VarnServiceStopArgs{1}), R"({"ServiceStop":{"all":1}})");
    EXPECT_EQ(json_of(VarnRepositoryMetadataSetArgs{}), R"({"RepositoryMetadataSet":{"keys":[],"values":[],"formats":[]}})");

    VarnBranchMetadataSetArgs set;
    set.keys = {""};
    set.formats = {VarnValueFormat::Binary, VarnValueFormat::Numeric, VarnValueFormat::String,
                   static_cast<VarnValueFormat>(7)};
    EXPECT_EQ(json_of(set),
              R"({"BranchMetadataSet":{"branch":"","keys":[""],"values":[],"formats":["binary","numeric","string","string"]}})");

    VarnBranchMergeIntoArgs into;
    for (uint8_t i = 0; i < 16; ++i) into.branch_id[i] = i;
    EXPECT_EQ(json_of(into),
              R"({"BranchMergeInto":{"branch":"","branch_id":"000102030405060708090a0b0c0d0e0f","message":"","link":"","ignore_links":0}})");

    VarnFileDiffArgs diff;
    diff.paths = {"a\"b", "c\\d\n"};
    diff.context_lines = 4294967295u;
    EXPECT_EQ(json_of(diff),
              R"({"FileDiff":{"paths":["a\"b","c\\d\n"],"source_revision":"","target_revision":"","diff3":0,"context_lines":4294967295,"ignore_whitespace_eol":0,"ignore_whitespace_inline":0}})");

    EXPECT_EQ(json_of(VarnFileStageArgs{{}, 3, 0}), R"({"FileStage":{"paths":[],"case_change":3,"scan":0}})");
}

TEST(CallJson, StorageAndTreeRecords) {
    VarnStorageOpenArgs open;
    EXPECT_EQ(json_of(open),
              R"({"StorageOpen":{"repository_path":"","in_memory":0,"remote_config":{"remote_url":""},"has_remote_config":0,"cache_target_bytes":0,"cache_target_fragments":0}})");

    VarnStorageMutableListArgs list;
    list.handle.handle_id = 9;
    EXPECT_EQ(json_of(list), R"({"StorageMutableList":{"handle":{"handle_id":9},"items":[]}})");
    list.items = {{1, {}, static_cast<VarnMutableKeyType>(0)}, {2, {}, static_cast<VarnMutableKeyType>(9)},
                  {3, {}, VarnMutableKeyType::Instance}};
    const std::string zero_id(32, '0');
    EXPECT_EQ(json_of(list), R"({"StorageMutableList":{"handle":{"handle_id":9},"items":[{"id":1,"partition":")" + zero_id +
                                 R"(","key_type":"untyped"},{"id":2,"partition":")" + zero_id +
                                 R"(","key_type":"untyped"},{"id":3,"partition":")" + zero_id +
                                 R"(","key_type":"instance"}]}})");

    VarnStoragePutArgs put;
    put.items.resize(1);
    put.items[0].data = {0, 255};
    EXPECT_NE(json_of(put).find(R"("data":[0,255])"), std::string::npos);

    VarnRevisionTreeAddArgs add;
    add.entries.resize(1);
    add.entries[0].mode = 65535;
    EXPECT_NE(json_of(add).find(R"("mode":65535)"), std::string::npos);

    VarnRepositoryCloneArgs clone;
    clone.root_files = {"\xff"};
    EXPECT_EQ(to_json(VarnCommand(clone)).error().message, "invalid utf-8 sequence of 1 bytes from index 0");
}

TEST(GlobalsJson, DefaultsAndSetFields) {
    EXPECT_EQ(record_json(VarnGlobals{}, KeyOrder::Declared).value(),
              R"({"repository_path":"","working_directory":"","correlation_id":"","identity":"","force":0,"offline":0,"local":0,"remote":0,"dry_run":0,"no_atime":0,"max_connections":0,"search_limit":0,"search_nearest":0,"no_gc":0,"in_memory":0,"file_count_limit":0,"file_size_limit":0,"compress_task_limit":0,"store_keep_alive":0,"store_keep_alive_seconds":0,"sync_data":0,"cache":0})");
    VarnGlobals g;
    g.force = 1;
    g.max_connections = 8;
    g.dry_run = 2;
    g.repository_path = "/w";
    EXPECT_EQ(record_json(g, KeyOrder::Declared).value(),
              R"({"repository_path":"/w","working_directory":"","correlation_id":"","identity":"","force":1,"offline":0,"local":0,"remote":0,"dry_run":2,"no_atime":0,"max_connections":8,"search_limit":0,"search_nearest":0,"no_gc":0,"in_memory":0,"file_count_limit":0,"file_size_limit":0,"compress_task_limit":0,"store_keep_alive":0,"store_keep_alive_seconds":0,"sync_data":0,"cache":0})");
    g.identity = "id\xff";
    EXPECT_EQ(record_json(g, KeyOrder::Declared).error().message, "invalid utf-8 sequence of 1 bytes from index 2");
}

TEST(DebugText, ArgumentRecords) {
    EXPECT_EQ(debug_text(VarnCommand(VarnBranchPushArgs{"main", 0})),
              "VarnBranchPushArgs { branch: main, fast_forward_merge: 0 }");
    VarnFileInfoArgs info;
    info.paths = {"a", "b"};
    info.local = 1;
    EXPECT_EQ(debug_text(VarnCommand(info)), "VarnFileInfoArgs { paths: [a, b], revision: , local: 1, filtered: 0 }");
    EXPECT_EQ(debug_text(VarnCommand(VarnNotificationSubscribeArgs{})), "VarnNotificationSubscribeArgs");
    EXPECT_EQ(debug_text(VarnCommand(VarnBranchInfoArgs{"x\xffy"})), "VarnBranchInfoArgs { branch: x\xef\xbf\xbdy }");
    EXPECT_EQ(debug_text(VarnCommand(VarnRevisionHistoryArgs{"", "", 5, 0, 1})),
              "VarnRevisionHistoryArgs { revision: , branch: , date: 5, length: 0, only_branch: 1 }");
}

TEST(DebugText, EventRecordWithSnakeCaseNames) {
    VarnRepositoryStatusRevisionEventData status;
    status.branchName = "main";
    status.revisionLocalNumber = 12;
    status.isRemoteAhead = 1;
    status.branch[0] = 0xab;
    const std::string zero_hash(64, '0');
    EXPECT_EQ(debug_text(describe(status), &status, FieldNames::Snake),
              "VarnRepositoryStatusRevisionEventData { repository: " + std::string(32, '0') +
                  ", branch: ab" + std::string(30, '0') + ", branch_name: main, revision: " + zero_hash +
                  ", revision_number: 0, revision_staged: " + zero_hash + ", revision_merged: " + zero_hash +
                  ", revision_merged_parent_branch: " + zero_hash + ", revision_local: " + zero_hash +
                  ", revision_local_number: 12, revision_remote: " + zero_hash +
                  ", revision_remote_number: 0, is_local_ahead: 0, is_remote_ahead: 1, remote_available: 0, "
                  "remote_authorized: 0, remote_branch_exist: 0 }");
}

TEST(EnumNames, ReadBackExactly) {
    EXPECT_EQ(enum_from_name<VarnFileAction>("copy").value(), VarnFileAction::Copy);
    EXPECT_EQ(enum_from_name<VarnNodeType>("link").value(), VarnNodeType::Link);
    EXPECT_EQ(enum_from_name<VarnErrorCode>("SlowDown").value(), VarnErrorCode::SlowDown);
    EXPECT_EQ(enum_from_name<VarnFileAction>("Copy").error().message,
              "unknown variant `Copy`, expected one of `keep`, `add`, `delete`, `move`, `copy`");
    EXPECT_EQ(enum_from_name<VarnBranchLocation>("").error().message,
              "unknown variant ``, expected `local` or `remote`");
}

TEST(MovedFrom, WritersRefuseAnEmptyBox) {
    VarnEvent e = VarnProgressEventData{1};
    VarnEvent taken = std::move(e);
    std::string out = "x";
    EXPECT_FALSE(append_json(out, e).has_value());  // NOLINT: testing the moved-from state
    EXPECT_EQ(out, "x");
    VarnCommand c = VarnLinkListArgs{};
    VarnCommand c2 = std::move(c);
    EXPECT_FALSE(to_json(c).has_value());  // NOLINT
    EXPECT_EQ(debug_text(c), "VarnLinkListArgs");  // NOLINT
    EXPECT_EQ(json_of(taken), R"({"data":{"unused":1},"tagName":"progress"})");
}
