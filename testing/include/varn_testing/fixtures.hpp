#pragma once
// Small fixtures shared by the test suites.
#include <filesystem>
#include <map>
#include <string>

#include "varn_base/dirs.hpp"

namespace varn_testing {

// A fresh folder under the system's temporary folder, removed with its
// contents when the fixture goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

// An environment made of the given variables only (tests never change the
// process environment).
varn_base::EnvLookup env_of(std::map<std::string, std::string> vars);

// The process environment, read only: for the few switches a developer sets
// to repeat a run (a seed, a failpoint).
varn_base::EnvLookup process_env();

}  // namespace varn_testing
