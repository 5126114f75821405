// The loopback test remote as a process, for tests and benchmarks that need
// the server outside their own process. Prints one line
//   ready {"h2c": port, "tls": port, "refused": port, "silent": port, "ca_file": path, ...}
// on stdout once it serves, and stops when its stdin closes.
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "varn_testing/remote/services.hpp"
#include "varn_testing/remote/test_remote.hpp"
#include "varn_testing/remote/tsan_suppressions.hpp"

int main() {
    auto remote = varn_testing::TestRemote::start();
    auto services = varn_testing::RemoteServices::install(*remote);
    nlohmann::json ready = {
        {"h2c", remote->h2c_port()},
        {"tls", remote->tls_port()},
        {"refused", remote->refused_port()},
        {"silent", remote->silent_port()},
        {"ca_file", remote->ca_file().string()},
        {"untrusted_ca_file", remote->untrusted_ca_file().string()},
    };
    std::cout << "ready " << ready.dump() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    remote->stop();
    return 0;
}
