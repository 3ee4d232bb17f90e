// Net::NullFd: a watched descriptor over a number that someone else owns.
//
// The monitor's loop adapters watch the device and the service-call sockets
// through NullFd objects; those are created and dropped every iteration, so
// they come from a process-wide pool of fixed-size chunks (create()). A
// NullFd never closes its number; destroying it releases only its handler.
// The pool is shared by every thread of the process and locked.
#pragma once

#include <memory>

#include "net/poller.h"

namespace Net {

class NullFd : public Fd {
public:
    NullFd(std::shared_ptr<IHandler> handler, int fd) : handler_(std::move(handler)), fd_(fd) {}

    // A NullFd whose object and reference count live in one pooled chunk.
    static std::shared_ptr<NullFd> create(std::shared_ptr<IHandler> handler, int fd);

    std::shared_ptr<IHandler> handler() override { return handler_; }
    void set_handler(std::shared_ptr<IHandler> h) override { handler_ = std::move(h); }
    int read_timeout() override { return -1; }
    int write_timeout() override { return -1; }
    int fd() override { return fd_; }

private:
    std::shared_ptr<IHandler> handler_;
    int fd_;
};

}  // namespace Net
