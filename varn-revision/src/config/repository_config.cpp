// Loading and saving a working copy's config.toml.
#include <system_error>

#include "varn_base/toml/write.hpp"
#include "varn_revision/config/files.hpp"
#include "varn_revision/config/records.hpp"

namespace varn_revision::config {

std::filesystem::path engine_folder(const std::filesystem::path& root) {
    std::error_code ec;
    if (std::filesystem::is_directory(root / ".wyv", ec)) return root / ".wyv";
    return root / ".varn";
}

std::expected<RepositoryConfig, EngineError> RepositoryConfig::load(const std::filesystem::path& path) {
    auto text = read_text_file(path);
    if (!text) return std::unexpected(varn_error_set::foreign_error(std::move(text.error()), "Failed to load config file"));
    if (!*text) return RepositoryConfig{};
    auto config = from_toml(**text);
    if (!config) return std::unexpected(varn_error_set::foreign_error(std::move(config.error()), "Failed to load config file"));
    return std::move(*config);
}

std::expected<RepositoryConfig, EngineError> RepositoryConfig::load_for_root(const std::filesystem::path& root) {
    return load(engine_folder(root) / "config.toml");
}

std::optional<std::string> RepositoryConfig::remote_url_for_root(const std::filesystem::path& root) {
    auto config = load_for_root(root);
    if (!config) return std::nullopt;
    return std::move(config->remote_url);
}

varn_base::Task<std::expected<void, EngineError>> RepositoryConfig::save(std::filesystem::path path,
                                                                        RepositoryConfig config) {
    constexpr std::string_view kMessage = "Failed to save config file";
    co_return co_await save_text_file(std::move(path), config.to_toml(), SaveMessages{kMessage, kMessage, kMessage});
}

}  // namespace varn_revision::config
