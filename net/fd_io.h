// Concrete descriptors of the reactor and the handler base for them.
//
// Net::Fd_IO owns a descriptor number and offers reads, writes, an
// asynchronous write of a buffer, blocking mode and close-on-exec control.
// Every I/O operation returns a Net::IoStatus and keeps the failure's text
// (the failed call's name, then the system's text) and errno in the object.
// It must be owned by a shared reference. Destroying it closes the number.
//
// Net::IOHandler turns the reactor's calls into calls with the concrete
// Net::Fd_IO and finishes asynchronous writes by itself.
//
// Not thread-safe: everything runs in the loop's thread.
#pragma once

#include <memory>
#include <string>

#include "net/membuff.h"
#include "net/poller.h"

namespace Net {

enum IoStatus : int {
    IO_OK = 0,       // done (reads: at least one byte)
    IO_AGAIN = 1,    // the call would block
    IO_EOF = 2,      // a read returned 0 bytes ("Data EOF")
    IO_TIMEOUT = 3,  // a wait for readiness timed out
    IO_ERROR = 4,    // failure; error_text and error_code describe it
};

class Fd_IO : public Fd, public std::enable_shared_from_this<Fd_IO> {
public:
    Fd_IO();
    // Stores the arguments and, when `fd` is not -1, applies set_blocking(blocking)
    // to it (a failure only leaves the error set).
    Fd_IO(std::shared_ptr<IHandler> handler, int read_timeout, int write_timeout, int fd,
          bool blocking);
    ~Fd_IO() override;
    Fd_IO(const Fd_IO&) = delete;
    Fd_IO& operator=(const Fd_IO&) = delete;

    std::shared_ptr<IHandler> handler() override { return handler_; }
    void set_handler(std::shared_ptr<IHandler> h) override { handler_ = std::move(h); }
    int read_timeout() override { return read_timeout_; }
    int write_timeout() override { return write_timeout_; }
    int fd() override { return fd_; }

    // Reads at most `length` bytes; `count` gets the system call's result.
    virtual IoStatus read(void* data, int length, int& count);
    // Reads at most `most` bytes after the bytes the buffer holds.
    virtual IoStatus read(const std::shared_ptr<MemBuff>& buf, int most);
    // Writes the buffer's held bytes (the buffer is not consumed); `count` may
    // be less than the size. Throws Net::Error "Write operation in progress"
    // while an asynchronous write is pending.
    virtual IoStatus write(const std::shared_ptr<MemBuff>& buf, int& count);
    virtual IoStatus write(const void* data, int length, int& count);
    // Starts writing the whole buffer. IO_OK with `done` true: written. IO_OK
    // with `done` false: the rest is pending (is_writing()); register
    // POLL_WRITE and let continue_write finish it; the buffer must not change
    // until then. On a blocking descriptor it returns only when all is written
    // or a write failed. Throws "Write operation in progress" while pending.
    virtual IoStatus AsyncWrite(const std::shared_ptr<MemBuff>& buf, bool& done);
    // Switches O_NONBLOCK (on = blocking); without a descriptor only records the mode.
    virtual IoStatus set_blocking(bool on);
    virtual IoStatus set_close_on_exec(bool on);
    // Drops a pending asynchronous write and closes the descriptor; returns 0.
    virtual int close();
    virtual std::string error_text() { return error_text_; }
    virtual int error_code() { return error_code_; }
    virtual bool is_writing() { return writing_; }

    // Writes more of the pending buffer. false: nothing pending, or the write
    // failed (the pending buffer is dropped). true: progress; is_writing()
    // tells whether more remains.
    bool continue_write();

    // Takes ownership of a descriptor number (closing the one held before).
    void attach(int fd);
    bool blocking() const { return blocking_; }
    void set_timeouts(int read_timeout, int write_timeout) {
        read_timeout_ = read_timeout;
        write_timeout_ = write_timeout;
    }

    // Sets the error code from errno.
    virtual void save_error();
    // Sets the error code to 0 (the text stays).
    virtual void clear_error();
    // Sets the error text to `prefix` + the system's text for `err` and the code to `err`.
    void set_error(const std::string& prefix, int err);

protected:
    virtual int sys_read(void* data, int length);
    virtual int sys_write(const void* data, int length);
    // Sets the error text to `prefix` + the system's text for errno and saves errno.
    void fail(const std::string& prefix);
    void set_error_text(std::string t) { error_text_ = std::move(t); }

private:
    void drop_pending();

    std::string error_text_;
    int error_code_ = 0;
    bool blocking_ = false;
    std::shared_ptr<IHandler> handler_;
    int fd_ = -1;
    int read_timeout_ = -1;
    int write_timeout_ = -1;
    bool writing_ = false;
    int written_ = 0;
    std::shared_ptr<MemBuff> pending_;
};

// A file opened by path.
class File : public Fd_IO {
public:
    // Mode bits of open().
    static constexpr int READ = 2;
    static constexpr int WRITE = 4;
    static constexpr int CREATE = 8;
    static constexpr int TRUNCATE = 16;

    File() = default;
    File(std::shared_ptr<IHandler> handler, int fd, bool blocking)
        : Fd_IO(std::move(handler), -1, -1, fd, blocking) {}

    // Opens close-on-exec, non-blocking unless blocking() is set.
    virtual IoStatus open(const std::string& path, int mode, int permissions);
};

class IOHandler : public IHandler {
public:
    explicit IOHandler(std::weak_ptr<IPoller> poller) : poller_(std::move(poller)) {}

    bool is_busy(std::weak_ptr<Fd> fd) override;
    void handle_shutdown(std::weak_ptr<Fd> fd) override;
    void handle_read(std::weak_ptr<Fd> fd) override;
    // Continues a pending asynchronous write (re-arming POLL_WRITE until it is
    // done, then on_write_done), else calls on_write.
    void handle_write(std::weak_ptr<Fd> fd) override;
    void handle_read_timeout(std::weak_ptr<Fd> fd) override;
    void handle_write_timeout(std::weak_ptr<Fd> fd) override;

    virtual void on_write_done(std::weak_ptr<Fd_IO> fd, bool ok) = 0;
    virtual void on_read(std::weak_ptr<Fd_IO> fd) = 0;
    virtual void on_write(std::weak_ptr<Fd_IO> fd) = 0;
    virtual void on_read_timeout(std::weak_ptr<Fd_IO> fd) = 0;
    virtual void on_write_timeout(std::weak_ptr<Fd_IO> fd) = 0;
    virtual bool has_work(std::weak_ptr<Fd_IO> fd) = 0;
    virtual void on_shutdown(std::weak_ptr<Fd_IO> fd) = 0;

protected:
    std::weak_ptr<IPoller> poller() const { return poller_; }

private:
    std::weak_ptr<IPoller> poller_;
};

}  // namespace Net
