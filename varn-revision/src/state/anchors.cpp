#include "varn_revision/state/anchors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace varn_revision::state {

namespace {

// Reads exactly out.size() bytes from the start of the file; interrupted
// reads are retried, an early end is `UnexpectedEof`.
std::expected<void, varn_base::IoError> read_head(const std::filesystem::path& path, std::span<uint8_t> out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(varn_base::IoError::last_os_error());
    size_t got = 0;
    std::expected<void, varn_base::IoError> result;
    while (got < out.size()) {
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            result = std::unexpected(varn_base::IoError::last_os_error());
            break;
        }
        if (n == 0) {
            result = std::unexpected(
                varn_base::IoError::simple(varn_base::IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
            break;
        }
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    return result;
}

}  // namespace

MutableItemKey instance_item_key(std::string_view item, const Id16& instance) {
    return varn_storage::mutable_key::instance_key(item, instance);
}

MutableItemKey instance_metadata_key(const Id16& instance) {
    return varn_storage::mutable_key::instance_metadata_key(instance);
}

std::expected<Id16, varn_base::IoError> read_instance_id(const std::filesystem::path& path) {
    Id16 id{};
    if (auto ok = read_head(path, id); !ok) return std::unexpected(std::move(ok.error()));
    return id;
}

std::expected<std::array<uint8_t, 48>, varn_base::IoError> read_legacy_anchor(const std::filesystem::path& path) {
    std::array<uint8_t, 48> anchor{};
    if (auto ok = read_head(path, anchor); !ok) return std::unexpected(std::move(ok.error()));
    return anchor;
}

std::expected<AnchoredStates, EngineError> State::deserialize_anchor(const ContentReader& reader,
                                                                     const AnchorLoads& loads) {
    VARN_TRY(current, loads.current(), "Failed to deserialize anchor");
    auto current_state = State::read_state_data(reader, current.signature);
    if (!current_state) return std::unexpected(std::move(current_state.error()));
    AnchoredStates out{std::move(*current_state), nullptr, current.branch};
    // A staged anchor that cannot be loaded counts as none.
    std::optional<varn_base::Hash> staged;
    if (loads.staged)
        if (auto loaded = loads.staged()) staged = *loaded;
    if (staged && *staged != current.signature) {
        auto staged_state = State::read_state_data(reader, *staged);
        if (!staged_state) return std::unexpected(std::move(staged_state.error()));
        out.staged = std::move(*staged_state);
    }
    return out;
}

}  // namespace varn_revision::state
