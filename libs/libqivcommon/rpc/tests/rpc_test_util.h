// Helpers shared by the service-call tests.
#ifndef QIV_RPC_TESTS_RPC_TEST_UTIL_H
#define QIV_RPC_TESTS_RPC_TEST_UTIL_H

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/rpc.h"

namespace rpctest {

// A connected handle over one end of a socket pair, for writing raw bytes
// at it from the other end. Closed by the destructor.
struct RawPair {
    int fds[2] = {-1, -1};
    RpcHandle handle{};
    RawPair() {
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        handle = RpcHandle{RPC_TRANSPORT_PIPE, RPC_STATE_CONNECTED, fds[0], fds[0], nullptr};
    }
    ~RawPair() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    RawPair(const RawPair&) = delete;
    RawPair& operator=(const RawPair&) = delete;
    void write_raw(const void* data, size_t n) const {
        ASSERT_EQ(static_cast<ssize_t>(n), ::write(fds[1], data, n));
    }
    void close_peer() {
        close(fds[1]);
        fds[1] = -1;
    }
};

// Codec tables of the built-in transports (all share them).
inline const RpcEncoder& enc() {
    static const RpcHandle h{RPC_TRANSPORT_UNIX, 0, -1, -1, nullptr};
    return *rpc_encoder(&h);
}
inline const RpcDecoder& dec() {
    static const RpcHandle h{RPC_TRANSPORT_UNIX, 0, -1, -1, nullptr};
    return *rpc_decoder(&h);
}

inline std::vector<unsigned char> header_bytes(RpcHeader h, bool swapped = false) {
    std::vector<unsigned char> out(kRpcHeaderSize);
    rpc_header_pack(h, swapped, out.data());
    return out;
}

// Runs `body` in a forked child; its return value is the child's exit status.
template <typename F>
pid_t fork_child(F body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
}

inline int wait_status(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace rpctest

#endif
