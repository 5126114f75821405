#pragma once
// Revision states built from a small description of a tree (or from a tree
// on disk) through the state's own write path: nodes allocated one by one,
// then the state serialized into an in-memory content store.
//
// A file's address is the BLAKE3 hash of its content with the file's id as
// the address context, so a file keeps its identity across states when its
// content or its path changes. A directory's address hashes its children's
// names, modes and addresses, so two directories with the same content have
// the same address. Header-only: its users link varn_revision themselves.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "varn_revision/name_hash.hpp"
#include "varn_revision/state/tree.hpp"

namespace varn_testing {

// One file of a described tree: its '/'-separated path, content, id (the
// address context) and extra node flags (besides File).
struct DescribedFile {
    std::string path;
    std::string content;
    uint64_t id = 0;
    uint16_t flags = 0;
};

struct TreeDescription {
    std::vector<DescribedFile> files;
    // Directories that may hold no file.
    std::vector<std::string> directories;
};

// An in-memory content store holding the stored states.
class StoredStates {
public:
    using Hash = varn_base::Hash;
    using Address = varn_base::Address;
    using StateHandle = varn_revision::state::StateHandle;
    using RepositoryHandle = varn_revision::state::RepositoryHandle;

    static constexpr uint16_t kFileMode = 0644;
    static constexpr uint16_t kDirectoryMode = 0755;

    varn_revision::immutable::ContentReader reader() {
        auto shared = content_;
        return [shared](const Address& a, uint64_t max)
                   -> std::expected<std::vector<uint8_t>, varn_revision::StoreError> {
            std::lock_guard lk(shared->mu);
            ++shared->reads;
            auto it = shared->items.find(a);
            if (it == shared->items.end())
                return varn_error_set::fail(varn_error_set::kind::AddressNotFound{a});
            if (it->second.size() > max) return varn_error_set::fail(varn_error_set::kind::Oversized{"too large"});
            return it->second;
        };
    }
    varn_revision::immutable::ContentWriter writer() {
        auto shared = content_;
        return [shared](const Address& a, std::span<const uint8_t> bytes)
                   -> std::expected<void, varn_revision::StoreError> {
            std::lock_guard lk(shared->mu);
            shared->items[a].assign(bytes.begin(), bytes.end());
            return {};
        };
    }
    // Store reads so far (every piece read counts once).
    uint64_t reads() const {
        std::lock_guard lk(content_->mu);
        return content_->reads;
    }
    // Forgets every stored piece but the state records named: what is below
    // them can no longer be read.
    void drop_all_but(const std::vector<Hash>& kept) {
        std::lock_guard lk(content_->mu);
        std::map<Address, std::vector<uint8_t>> left;
        for (const auto& h : kept)
            if (auto it = content_->items.find(Address::from_hash(h)); it != content_->items.end()) left.insert(*it);
        content_->items = std::move(left);
    }

    // A repository handle over this store.
    RepositoryHandle repository(varn_revision::state::Id16 context = {}) {
        auto r = std::make_shared<varn_revision::state::StateRepository>();
        r->context = context;
        r->reader = reader();
        return r;
    }

    // Stores the described tree as a new state; returns its signature.
    Hash store(const TreeDescription& tree) {
        Dir root;
        for (const auto& d : tree.directories) (void)walk_to(root, d);
        for (const auto& f : tree.files) {
            const auto slash = f.path.rfind('/');
            Dir& parent = walk_to(root, slash == std::string::npos ? std::string() : f.path.substr(0, slash));
            const std::string name = slash == std::string::npos ? f.path : f.path.substr(slash + 1);
            parent.files[name] = &f;
        }
        address_of(root);
        auto state = varn_revision::state::State::empty();
        allocate_children(*state, 0, root);
        auto sig = state->serialize(reader(), writer());
        if (!sig) throw std::runtime_error("state serialize failed: " + sig.error().to_string());
        return *sig;
    }

    StateHandle load(const Hash& signature) {
        auto s = varn_revision::state::State::read_state_data(reader(), signature);
        if (!s) throw std::runtime_error("state read failed: " + s.error().to_string());
        return *s;
    }

    // The files below `root` on disk (regular files; every directory kept),
    // each with the id `id_of` gives its path.
    static TreeDescription read_disk_tree(const std::filesystem::path& root,
                                          const std::function<uint64_t(const std::string&)>& id_of) {
        TreeDescription out;
        for (auto it = std::filesystem::recursive_directory_iterator(root);
             it != std::filesystem::recursive_directory_iterator(); ++it) {
            const std::string rel = std::filesystem::relative(it->path(), root).generic_string();
            if (it->is_directory()) {
                out.directories.push_back(rel);
            } else if (it->is_regular_file()) {
                std::ifstream in(it->path(), std::ios::binary);
                std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                out.files.push_back({rel, std::move(content), id_of(rel), 0});
            }
        }
        return out;
    }

    // Writes the described tree below `root` (created when missing).
    static void write_disk_tree(const TreeDescription& tree, const std::filesystem::path& root) {
        std::filesystem::create_directories(root);
        for (const auto& d : tree.directories) std::filesystem::create_directories(root / d);
        for (const auto& f : tree.files) {
            const auto path = root / f.path;
            std::filesystem::create_directories(path.parent_path());
            std::ofstream(path, std::ios::binary) << f.content;
        }
    }

    static varn_base::AddressContext context_of(uint64_t id) {
        varn_base::AddressContext c{};
        for (size_t i = 0; i < 8; ++i) c.bytes[i] = uint8_t(id >> (8 * i));
        return c;
    }

private:
    struct Dir {
        std::map<std::string, Dir> dirs;
        std::map<std::string, const DescribedFile*> files;
        Address address{};
    };
    struct Content {
        std::mutex mu;
        std::map<Address, std::vector<uint8_t>> items;
        uint64_t reads = 0;
    };

    static Dir& walk_to(Dir& root, const std::string& path) {
        Dir* at = &root;
        size_t pos = 0;
        while (pos < path.size()) {
            size_t end = path.find('/', pos);
            if (end == std::string::npos) end = path.size();
            if (end > pos) at = &at->dirs[path.substr(pos, end - pos)];
            pos = end + 1;
        }
        return *at;
    }

    static Address file_address(const DescribedFile& f) {
        Address a;
        a.hash = Hash::of(std::string_view(f.content));
        a.context = context_of(f.id);
        return a;
    }

    static void address_of(Dir& dir) {
        std::string image;
        auto add = [&](const std::string& name, uint16_t mode, const Address& a) {
            image += name;
            image.push_back('\0');
            image.push_back(char(mode & 0xff));
            image.push_back(char(mode >> 8));
            image.append(reinterpret_cast<const char*>(a.hash.bytes.data()), a.hash.bytes.size());
            image.append(reinterpret_cast<const char*>(a.context.bytes.data()), a.context.bytes.size());
        };
        for (auto& [name, sub] : dir.dirs) {
            address_of(sub);
            add(name, kDirectoryMode, sub.address);
        }
        for (const auto& [name, f] : dir.files) add(name, kFileMode, file_address(*f));
        dir.address = Address{};
        dir.address.hash = Hash::of(std::string_view(image));
    }

    void allocate_children(varn_revision::state::State& state, uint32_t parent, const Dir& dir) {
        namespace node = varn_revision::node;
        for (const auto& [name, f] : dir.files) {
            node::Node rec;
            rec.flags = uint16_t(0x1 | f->flags);
            rec.mode = kFileMode;
            rec.size = f->content.size();
            rec.name_hash = varn_revision::node_name_hash(name);
            rec.address = file_address(*f);
            rec.child = 0;
            if (!state.allocate_node(reader(), parent, name, rec)) throw std::runtime_error("allocate failed");
        }
        for (const auto& [name, sub] : dir.dirs) {
            node::Node rec;
            rec.mode = kDirectoryMode;
            rec.name_hash = varn_revision::node_name_hash(name);
            rec.address = sub.address;
            rec.child = 0;
            auto id = state.allocate_node(reader(), parent, name, rec);
            if (!id) throw std::runtime_error("allocate failed");
            allocate_children(state, *id, sub);
        }
    }

    std::shared_ptr<Content> content_ = std::make_shared<Content>();
};

}  // namespace varn_testing
