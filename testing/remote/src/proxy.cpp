#include "proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace varn_testing::detail {
namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

int bound_socket() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("test remote: socket");
    sockaddr_in a = loopback(0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        throw std::runtime_error("test remote: bind");
    }
    return fd;
}

bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

Socket::Socket(bool listening) : fd_(bound_socket()) {
    if (listening && ::listen(fd_, 64) != 0) {
        close(fd_);
        throw std::runtime_error("test remote: listen");
    }
    port_ = local_port(fd_);
}

Socket::~Socket() {
    if (fd_ >= 0) close(fd_);
}

LoopbackProxy::LoopbackProxy(uint16_t backend_port) : backend_port_(backend_port) {
    listen_fd_ = bound_socket();
    if (::listen(listen_fd_, 64) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
        close(listen_fd_);
        throw std::runtime_error("test remote: proxy listen");
    }
    port_ = local_port(listen_fd_);
    acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackProxy::~LoopbackProxy() {
    stop();
    close(listen_fd_);
    close(wake_[0]);
    close(wake_[1]);
}

void LoopbackProxy::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        int backend = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(backend_port_);
        if (backend < 0 || connect(backend, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (backend >= 0) close(backend);
            close(client);
            continue;
        }
        std::lock_guard lk(mu_);
        if (stopped_) {
            close(client);
            close(backend);
            return;
        }
        Conn& c = conns_.emplace_back();
        c.client = client;
        c.backend = backend;
        c.backend_local_port = local_port(backend);
        c.pump = std::thread(&LoopbackProxy::pump, &c);
    }
}

void LoopbackProxy::pump(Conn* c) {
    char buf[64 * 1024];
    for (;;) {
        pollfd fds[2] = {{c->client, POLLIN, 0}, {c->backend, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
            if (!fds[i].revents) continue;
            ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
            if (n <= 0 || !write_all(fds[1 - i].fd, buf, static_cast<size_t>(n))) done = true;
        }
        if (done) break;
    }
    shutdown(c->client, SHUT_RDWR);
    shutdown(c->backend, SHUT_RDWR);
}

bool LoopbackProxy::drop(uint16_t backend_local_port) {
    std::lock_guard lk(mu_);
    for (auto& c : conns_) {
        if (c.backend_local_port == backend_local_port) {
            shutdown(c.client, SHUT_RDWR);
            shutdown(c.backend, SHUT_RDWR);
            return true;
        }
    }
    return false;
}

void LoopbackProxy::stop() {
    std::list<Conn> conns;
    {
        std::lock_guard lk(mu_);
        if (stopped_) return;
        stopped_ = true;
        for (auto& c : conns_) {
            shutdown(c.client, SHUT_RDWR);
            shutdown(c.backend, SHUT_RDWR);
        }
    }
    char one = 1;
    (void)!write(wake_[1], &one, 1);
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard lk(mu_);
    for (auto& c : conns_) {
        if (c.pump.joinable()) c.pump.join();
        close(c.client);
        close(c.backend);
    }
    conns_.clear();
}

}  // namespace varn_testing::detail
