// A child process for the configuration tests: saves that a test kills at
// random instants, and registrations that run beside each other.
//
//   save-loop <file>                 saves two texts in turn for ever; one
//                                    '.' on stdout after each save
//   register <global dir> <prefix> <n>  registers n remotes "<prefix><i>"
//                                    under the user-wide lock, one '.' each
//   create <store folder> <remote>   creates a shared store, '.' when done
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "varn_base/runtime.hpp"
#include "varn_revision/config/files.hpp"
#include "varn_revision/config/shared_store.hpp"

namespace {

void tick() {
    (void)!::write(1, ".", 1);
}

bool run(varn_base::runtime::OwnedRuntime& rt, varn_base::Task<bool> task) {
    auto r = varn_base::runtime::spawn_on(*rt.handle(), std::move(task), std::nullopt).wait();
    return r && *r;
}

int save_loop(const std::string& file) {
    const std::string texts[2] = {std::string(3000, 'a') + "\n", std::string(5000, 'b') + "\n"};
    for (uint64_t i = 0;; ++i) {
        if (!varn_revision::config::replace_text_file(file, texts[i % 2])) return 2;
        tick();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    const std::string mode = argv[1];
    if (mode == "save-loop") return save_loop(argv[2]);
    varn_base::runtime::OwnedRuntime rt(varn_base::runtime::RuntimeOptions{.workers = 2, .max_blocking = 2});
    if (mode == "register" && argc == 5) {
        const std::string global_dir = argv[2];
        varn_base::EnvLookup env = [global_dir](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "VARN_GLOBAL_PATH") return global_dir;
            return std::nullopt;
        };
        const int n = std::atoi(argv[4]);
        for (int i = 0; i < n; ++i) {
            const std::string remote = std::string(argv[3]) + std::to_string(i);
            auto done = run(rt, [&]() -> varn_base::Task<bool> {
                auto update = co_await varn_revision::config::GlobalConfig::load_for_update(env);
                if (!update) co_return false;
                if (!update->config.set_default_shared_store(remote, "/stores/" + remote)) co_return false;
                auto saved = co_await varn_revision::config::GlobalConfig::save_and_unlock(
                    std::move(update->config), std::move(update->lock), env);
                co_return saved.has_value();
            }());
            if (!done) return 3;
            tick();
        }
        return 0;
    }
    if (mode == "create" && argc == 4) {
        auto done = run(rt,
            [&]() -> varn_base::Task<bool> {
                auto r = co_await varn_revision::shared_store::SharedStore::create(argv[2], std::string(argv[3]));
                co_return r.has_value();
            }());
        if (!done) return 3;
        tick();
        return 0;
    }
    return 64;
}
