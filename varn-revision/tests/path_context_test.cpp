#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "varn_base/task_local.hpp"
#include "varn_revision/runtime.hpp"
#include "varn_revision/util/path.hpp"

using namespace varn_revision;

TEST(PathInCall, RelativeTextsResolveAgainstTheCallsWorkingDirectory) {
    auto ctx = varn::ExecutionContext::make_default();
    ctx->globals.working_directory = "/work/wc";
    varn_base::task_local::sync_scope(varn_base::task_local::Value::of(ctx), [] {
        EXPECT_EQ(util::call_working_directory(), "/work/wc");
        EXPECT_EQ(*util::to_absolute_path_in_call("a/b"), std::filesystem::path("/work/wc/a/b"));
        EXPECT_EQ(*util::to_absolute_path_in_call("/abs"), std::filesystem::path("/abs"));
    });
    EXPECT_EQ(util::call_working_directory(), "");
}

TEST(PathInCall, UnreadableCurrentDirectoryGivesTheEnginesOwnText) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // In the child: stand in a folder that no longer exists.
        char dir[] = "/tmp/varn-cwd-XXXXXX";
        if (mkdtemp(dir) == nullptr || chdir(dir) != 0 || rmdir(dir) != 0) _exit(10);
        auto r = util::to_absolute_path("relative");
        if (r.has_value()) _exit(11);
        if (r.error().to_string() != "failed to get current working directory") _exit(12);
        const auto& loc = r.error().trace().locations().at(0);
        if (std::string(loc.file) != "varn-revision/src/util/path" || loc.line != 14 || loc.column != 1) _exit(13);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

#include "varn_revision/path_arg.hpp"

TEST(PathArg, FileSystemPathsPassRepositoryPathsJoin) {
    std::filesystem::path abs("/elsewhere/x");
    EXPECT_EQ(*PathArg(abs).to_fs_path("/wc"), abs);
    auto repo = util::RepoPath::normalize_separators("dir/file.txt");
    ASSERT_TRUE(repo.has_value());
    EXPECT_EQ(*PathArg(*repo).to_fs_path("/wc"), std::filesystem::path("/wc/dir/file.txt"));
}
