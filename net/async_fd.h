// Asynchronous descriptors: talk over a connected stream socket from inside
// the reactor without ever blocking it.
//
// Net::AsyncFd (the object the loop watches) queues outgoing buffers and its
// handler, Net::AsyncFdHandler, writes them one after another whenever the
// socket is writable, performs one read when a read was requested
// (async_read), and reports every outcome to a protocol object derived from
// Net::AsyncFdProto. Buffers leave in queuing order, one at a time, each
// reported by exactly one on_sent or on_write_error. A failure closes
// nothing by itself: the protocol decides.
//
// Ownership: the client holds the AsyncFd; the loop holds it while it is
// registered; the AsyncFd holds its handler and socket; the handler holds the
// protocol and the queued buffers. Single-threaded, in the loop's thread.
// The extra template parameters carry no meaning here; they keep the
// instances' names of the rest of the system.
#pragma once

#include <list>
#include <memory>

#include "net/fd_io.h"
#include "net/membuff.h"
#include "net/poller.h"

namespace Net {

template <class FdClass, int Tag>
class AsyncProtoIO {
public:
    virtual ~AsyncProtoIO() = default;
    virtual void on_read(std::weak_ptr<FdClass> fd, std::shared_ptr<MemBuff> data) = 0;
    virtual void on_sent(std::weak_ptr<FdClass> fd, std::shared_ptr<MemBuff> buf) = 0;
    virtual void on_write_error(std::weak_ptr<FdClass> fd) = 0;
    // The requested read failed (would block, or an error).
    virtual void on_read_error(std::weak_ptr<FdClass> fd) = 0;
    // The requested read found the end of data.
    virtual void on_eof(std::weak_ptr<FdClass> fd) = 0;
    virtual void on_read_timeout(std::weak_ptr<FdClass> fd) = 0;
    virtual void on_write_timeout(std::weak_ptr<FdClass> fd) = 0;
    // Asked while the loop shuts down and nothing is queued or being written.
    virtual bool has_work(std::weak_ptr<FdClass> fd) = 0;
    virtual void on_shutdown(std::weak_ptr<FdClass> fd) = 0;
};

template <class FdClass>
class AsyncFdProto : public AsyncProtoIO<FdClass, 0> {};

template <class FdClass, class Proto, bool Flag>
class AsyncFdHandler : public IHandler {
public:
    AsyncFdHandler(std::weak_ptr<IPoller> poller, std::shared_ptr<Proto> proto)
        : poller_(std::move(poller)), proto_(std::move(proto)) {}

    bool is_busy(std::weak_ptr<Fd> fd) override {
        if (!outgoing_.empty() || !in_flight_.empty()) return true;
        auto self = as_async(fd);
        return self && proto_->has_work(self);
    }

    void handle_shutdown(std::weak_ptr<Fd> fd) override {
        if (auto self = as_async(fd)) proto_->on_shutdown(self);
    }

    void handle_read(std::weak_ptr<Fd> fd) override {
        if (!read_buffer_) return;
        auto self = as_async(fd);
        if (!self) return;
        // One read per request.
        std::shared_ptr<MemBuff> buf = std::move(read_buffer_);
        read_buffer_.reset();
        const IoStatus st = self->socket()->read(buf, read_size_);
        if (st == IO_OK) {
            proto_->on_read(self, buf);
        } else if (st == IO_EOF) {
            proto_->on_eof(self);
        } else {
            proto_->on_read_error(self);
        }
    }

    void handle_write(std::weak_ptr<Fd> fd) override {
        auto self = as_async(fd);
        if (!self) return;
        std::shared_ptr<typename FdClass::socket_type> sock = self->socket();
        if (sock->is_writing()) {
            if (!sock->continue_write()) {
                finish_write(self, true);
            } else if (sock->is_writing()) {
                arm(self, POLL_WRITE);
            } else {
                finish_write(self, false);
            }
            return;
        }
        if (outgoing_.empty()) return;
        in_flight_.push_back(outgoing_.front());
        outgoing_.pop_front();
        bool done = false;
        const IoStatus st = sock->AsyncWrite(in_flight_.front(), done);
        if (st != IO_OK) {
            in_flight_.pop_front();
            proto_->on_write_error(self);
        } else if (done) {
            finish_write(self, false);
        } else {
            arm(self, POLL_WRITE);
        }
    }

    void handle_read_timeout(std::weak_ptr<Fd> fd) override {
        if (auto self = as_async(fd)) proto_->on_read_timeout(self);
    }

    void handle_write_timeout(std::weak_ptr<Fd> fd) override {
        if (auto self = as_async(fd)) proto_->on_write_timeout(self);
    }

    void queue(std::shared_ptr<MemBuff> buf) { outgoing_.push_back(std::move(buf)); }

    void request_read(int most) {
        read_size_ = most;
        read_buffer_ = std::make_shared<MemBuff>();
    }

    std::weak_ptr<IPoller> poller() const { return poller_; }
    std::size_t queued() const { return outgoing_.size() + in_flight_.size(); }

private:
    static std::shared_ptr<FdClass> as_async(const std::weak_ptr<Fd>& fd) {
        return std::dynamic_pointer_cast<FdClass>(fd.lock());
    }

    void arm(const std::shared_ptr<FdClass>& self, int mask) {
        if (auto p = poller_.lock()) p->set_mask(self, mask);
    }

    void finish_write(const std::shared_ptr<FdClass>& self, bool failed) {
        std::shared_ptr<MemBuff> buf = in_flight_.front();
        in_flight_.pop_front();
        if (failed) {
            proto_->on_write_error(self);
            return;
        }
        if (!outgoing_.empty()) arm(self, POLL_WRITE);
        proto_->on_sent(self, buf);
    }

    std::weak_ptr<IPoller> poller_;
    std::shared_ptr<Proto> proto_;
    std::list<std::shared_ptr<MemBuff>> outgoing_;
    std::list<std::shared_ptr<MemBuff>> in_flight_;
    int read_size_ = 0;
    std::shared_ptr<MemBuff> read_buffer_;
};

template <class Socket, int A, int B, bool C>
class AsyncFd : public Fd, public std::enable_shared_from_this<AsyncFd<Socket, A, B, C>> {
public:
    using socket_type = Socket;
    using Proto = AsyncFdProto<AsyncFd>;
    using Handler = AsyncFdHandler<AsyncFd, Proto, false>;

    AsyncFd(std::weak_ptr<IPoller> poller, std::shared_ptr<Proto> proto,
            std::shared_ptr<Socket> socket)
        : handler_(std::make_shared<Handler>(std::move(poller), std::move(proto))),
          socket_(std::move(socket)) {}
    AsyncFd(const AsyncFd&) = delete;
    AsyncFd& operator=(const AsyncFd&) = delete;

    std::shared_ptr<IHandler> handler() override { return handler_; }
    void set_handler(std::shared_ptr<IHandler> h) override {
        // Only a handler of the right kind can drive this descriptor.
        if (auto typed = std::dynamic_pointer_cast<Handler>(h)) handler_ = std::move(typed);
    }
    int read_timeout() override { return socket_->read_timeout(); }
    int write_timeout() override { return socket_->write_timeout(); }
    int fd() override { return socket_->fd(); }

    std::shared_ptr<Socket> socket() const { return socket_; }

    // Queues the buffer for writing; it must not change until on_sent or
    // on_write_error has reported it.
    void async_write(std::shared_ptr<MemBuff> buf) {
        std::shared_ptr<AsyncFd> self = this->shared_from_this();
        handler_->queue(std::move(buf));
        if (!socket_->is_writing()) {
            if (auto p = handler_->poller().lock()) p->set_mask(self, POLL_WRITE);
        }
    }

    // Requests one read of at most `most` bytes; the outcome reaches the
    // protocol as on_read, on_eof or on_read_error.
    void async_read(int most) {
        std::shared_ptr<AsyncFd> self = this->shared_from_this();
        handler_->request_read(most);
        if (auto p = handler_->poller().lock()) p->set_mask(self, POLL_READ);
    }

private:
    std::shared_ptr<Handler> handler_;
    std::shared_ptr<Socket> socket_;
};

}  // namespace Net
