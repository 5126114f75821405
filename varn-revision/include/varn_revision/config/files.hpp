#pragma once
// Reading and saving the engine's small configuration files.
//
// A save never leaves a short or empty file behind: the text goes to a
// fresh sibling temporary file, which is synced and then renamed over the
// target, and the folder is synced after the rename. A crash at any instant
// leaves the old file or the new one.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "varn_base/io_error.hpp"
#include "varn_base/task.hpp"
#include "varn_revision/error.hpp"

namespace varn_revision::config {

// The whole file as UTF-8 text; none when no file is there. A file that
// cannot be read, or whose bytes are not UTF-8 ("stream did not contain
// valid UTF-8"), is an error: treating it as absent would let the next save
// replace what it holds.
std::expected<std::optional<std::string>, varn_base::IoError> read_text_file(const std::filesystem::path& path);

// The context messages of the save steps.
struct SaveMessages {
    std::string_view open;   // creating the temporary file
    std::string_view write;  // writing the text
    std::string_view flush;  // syncing it, renaming it into place, syncing the folder
};

// Which step of `replace_text_file` failed.
enum class SaveStep { Open, Write, Flush };
struct SaveFailure {
    SaveStep step;
    varn_base::IoError error;
};
// The blocking save.
std::expected<void, SaveFailure> replace_text_file(const std::filesystem::path& path, std::string_view text);

// The save as a blocking job; a failure carries the step's message.
varn_base::Task<std::expected<void, EngineError>> save_text_file(std::filesystem::path path, std::string text,
                                                                SaveMessages messages);

}  // namespace varn_revision::config
