#pragma once
// A TCP relay on 127.0.0.1 in front of the test remote's h2c listener, so a
// script can cut one call's connection.
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace varn_testing::detail {

class LoopbackProxy {
public:
    explicit LoopbackProxy(uint16_t backend_port);
    ~LoopbackProxy();
    LoopbackProxy(const LoopbackProxy&) = delete;
    LoopbackProxy& operator=(const LoopbackProxy&) = delete;

    uint16_t port() const noexcept { return port_; }
    // Cuts the relayed connection whose backend side has local port
    // `backend_local_port` (the port the server sees as the peer's). False
    // when there is none.
    bool drop(uint16_t backend_local_port);
    void stop();

private:
    struct Conn {
        int client = -1;
        int backend = -1;
        uint16_t backend_local_port = 0;
        std::thread pump;
    };
    void accept_loop();
    static void pump(Conn* c);

    uint16_t backend_port_;
    uint16_t port_ = 0;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::mutex mu_;
    bool stopped_ = false;
    std::list<Conn> conns_;
    std::thread acceptor_;
};

// A socket on 127.0.0.1 bound to an ephemeral port; `listen` makes it accept
// TCP connections that nobody serves.
class Socket {
public:
    explicit Socket(bool listen);
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    uint16_t port() const noexcept { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace varn_testing::detail
