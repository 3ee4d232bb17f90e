/*
 * Wraps a descriptor number with status-returning I/O and carries partly finished writes across
 * poll rounds. AsyncWrite tries once and keeps the unwritten rest; IOHandler::handle_write then
 * calls continue_write on each write event and asks for another until the buffer is done or fails.
 * Failures pass through fail, which records the system's text and errno in the object. While a
 * write is pending, both write and AsyncWrite throw.
 */
#include "net/fd_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "net/error.h"

namespace Net {

Fd_IO::Fd_IO() = default;

Fd_IO::Fd_IO(std::shared_ptr<IHandler> handler, int read_timeout, int write_timeout, int fd,
             bool blocking)
    : blocking_(blocking),
      handler_(std::move(handler)),
      fd_(fd),
      read_timeout_(read_timeout),
      write_timeout_(write_timeout) {
    // Inside the constructor this reaches Fd_IO's own set_blocking, even when a derived object is
    // being built.
    if (fd_ != -1) set_blocking(blocking);
}

Fd_IO::~Fd_IO() {
    // Not virtual dispatch: the derived parts are gone already.
    Fd_IO::close();
}

void Fd_IO::save_error() {
    error_code_ = errno;
}
void Fd_IO::clear_error() {
    error_code_ = 0;
}

// Building the text may change errno, so it is captured first and put back before save_error reads
// it.
void Fd_IO::fail(const std::string& prefix) {
    const int err = errno;
    error_text_ = prefix + sys_text(err);
    errno = err;
    save_error();
}

// Passes the code through errno so that it takes the same path as a failed system call.
void Fd_IO::set_error(const std::string& prefix, int err) {
    errno = err;
    fail(prefix);
}

// All reads go through this hook and all writes through sys_write, so a derived class can replace
// the transfer and keep the status handling.
int Fd_IO::sys_read(void* data, int length) {
    return static_cast<int>(::read(fd_, data, length));
}

int Fd_IO::sys_write(const void* data, int length) {
    return static_cast<int>(::write(fd_, data, length));
}

// The count is the raw result, hence -1 after a failure. A call that would block also sets the
// error text and code, although it returns IO_AGAIN.
IoStatus Fd_IO::read(void* data, int length, int& count) {
    clear_error();
    if (length < 0) length = 0;
    const int n = sys_read(data, length);
    count = n;
    if (n < 0) {
        const bool again = errno == EAGAIN || errno == EWOULDBLOCK;
        fail("read(): ");
        return again ? IO_AGAIN : IO_ERROR;
    }
    if (n == 0) {
        error_text_ = text::kDataEof;
        return IO_EOF;
    }
    return IO_OK;
}

IoStatus Fd_IO::read(const std::shared_ptr<MemBuff>& buf, int most) {
    if (most < 0) most = 0;
    char* room = buf->prepare(most);
    int count = 0;
    const IoStatus st = read(room, most, count);
    // Only bytes really read are committed; end of data or a failure commits nothing.
    if (st == IO_OK) buf->commit(count);
    return st;
}

IoStatus Fd_IO::write(const void* data, int length, int& count) {
    // Bytes written now would land in the middle of the pending buffer's data.
    if (writing_) throw Error(text::kWriteInProgress, 0);
    if (length < 0) length = 0;
    const int n = sys_write(data, length);
    count = n;
    if (n >= 0) return IO_OK;
    const bool again = errno == EAGAIN || errno == EWOULDBLOCK;
    fail("write(): ");
    return again ? IO_AGAIN : IO_ERROR;
}

IoStatus Fd_IO::write(const std::shared_ptr<MemBuff>& buf, int& count) {
    return write(buf->data(), buf->size(), count);
}

// If 30 of 100 bytes are accepted, written_ becomes 30 and the other 70 stay pending. When this
// first attempt returns IO_AGAIN or IO_ERROR nothing is pending, so the caller has to start the
// write again.
IoStatus Fd_IO::AsyncWrite(const std::shared_ptr<MemBuff>& buf, bool& done) {
    done = false;
    if (writing_) throw Error(text::kWriteInProgress, 0);
    const int size = buf->size();
    const int n = sys_write(buf->data(), size);
    if (n < 0) {
        const bool again = errno == EAGAIN || errno == EWOULDBLOCK;
        fail("write(): ");
        return again ? IO_AGAIN : IO_ERROR;
    }
    if (n == size) {
        done = true;
        return IO_OK;
    }
    written_ = n;
    writing_ = true;
    // Shares ownership, so the buffer outlives the caller's own reference until the write ends.
    pending_ = buf;
    if (blocking_) {
        while (writing_) {
            if (!continue_write()) return IO_ERROR;
        }
        done = true;
    }
    return IO_OK;
}

void Fd_IO::drop_pending() {
    writing_ = false;
    written_ = 0;
    pending_.reset();
}

// Makes at most one write, starting at offset written_. With 30 of 100 bytes done, writing 50 more
// leaves 20 pending, while writing 70 completes the buffer and drops it. Both return true.
bool Fd_IO::continue_write() {
    if (!writing_) return false;
    if (written_ >= pending_->size()) {
        // The caller shrank the buffer meanwhile; nothing is left to write.
        drop_pending();
        return true;
    }
    const int n = sys_write(pending_->data() + written_, pending_->size() - written_);
    if (n < 0) {
        // Dropping the buffer may release memory and disturb errno, so the write's code is saved
        // around it.
        const int err = errno;
        drop_pending();
        errno = err;
        fail("write():");
        return false;
    }
    if (written_ + n >= pending_->size()) {
        drop_pending();
        return true;
    }
    written_ += n;
    return true;
}

IoStatus Fd_IO::set_blocking(bool on) {
    clear_error();
    if (fd_ == -1) {
        blocking_ = on;
        return IO_OK;
    }
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags == -1) {
        fail("fcntl(): ");
        return IO_ERROR;
    }
    // Changes the one flag and hands the other status flags back as they were read.
    const int wanted = on ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (::fcntl(fd_, F_SETFL, wanted) == -1) {
        fail("fcntl(): ");
        return IO_ERROR;
    }
    // Recorded only after the system accepted the change; a failure leaves the old mode in place.
    blocking_ = on;
    return IO_OK;
}

// Needs an open descriptor: with fd_ at -1, fcntl fails and the result is IO_ERROR, whereas
// set_blocking accepts that state.
IoStatus Fd_IO::set_close_on_exec(bool on) {
    clear_error();
    const int flags = ::fcntl(fd_, F_GETFD);
    if (flags == -1) {
        fail("fcntl():");
        return IO_ERROR;
    }
    const int wanted = on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
    if (::fcntl(fd_, F_SETFD, wanted) == -1) {
        fail("fcntl():");
        return IO_ERROR;
    }
    return IO_OK;
}

int Fd_IO::close() {
    drop_pending();
    if (fd_ >= 0) {
        ::close(fd_);
        // Forgetting the number makes a repeated close harmless; the system may already have given
        // the same number to another descriptor.
        fd_ = -1;
    }
    return 0;
}

void Fd_IO::attach(int fd) {
    // Attaching the number already held must not close it.
    if (fd != fd_) close();
    fd_ = fd;
}

// Closes the previous file first, so a failed open leaves no descriptor behind. Mode 28 (WRITE,
// CREATE and TRUNCATE) becomes O_WRONLY, O_CREAT and O_TRUNC; without READ or WRITE the file is
// opened read-only.
IoStatus File::open(const std::string& path, int mode, int permissions) {
    close();
    int flags;
    if ((mode & READ) && (mode & WRITE)) {
        flags = O_RDWR;
    } else if (mode & WRITE) {
        flags = O_WRONLY;
    } else {
        flags = O_RDONLY;
    }
    if (mode & CREATE) flags |= O_CREAT;
    if (mode & TRUNCATE) flags |= O_TRUNC;
    // O_CLOEXEC closes the window in which a fork in another thread could
    // inherit the descriptor; set_close_on_exec below keeps the usual checks.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, permissions);
    if (fd < 0) {
        fail("open(): ");
        return IO_ERROR;
    }
    attach(fd);
    if (set_close_on_exec(true) != IO_OK) return IO_ERROR;
    // The file was opened without O_NONBLOCK, so only the non-blocking mode needs a call.
    if (!blocking() && set_blocking(false) != IO_OK) return IO_ERROR;
    return IO_OK;
}

namespace {
// Null when the descriptor is gone or is not an Fd_IO; the handlers below then do nothing. The
// returned reference keeps the descriptor alive during the callback.
std::shared_ptr<Fd_IO> as_io(const std::weak_ptr<Fd>& fd) {
    return std::dynamic_pointer_cast<Fd_IO>(fd.lock());
}
}  // namespace

bool IOHandler::is_busy(std::weak_ptr<Fd> fd) {
    auto io = as_io(fd);
    return io && has_work(io);
}

void IOHandler::handle_shutdown(std::weak_ptr<Fd> fd) {
    if (auto io = as_io(fd)) on_shutdown(io);
}

void IOHandler::handle_read(std::weak_ptr<Fd> fd) {
    if (auto io = as_io(fd)) on_read(io);
}

void IOHandler::handle_write(std::weak_ptr<Fd> fd) {
    auto io = as_io(fd);
    if (!io) return;
    if (!io->is_writing()) {
        on_write(io);
        return;
    }
    // The result alone cannot tell finished from partly written, so is_writing() is asked next.
    if (!io->continue_write()) {
        on_write_done(io, false);
    } else if (!io->is_writing()) {
        on_write_done(io, true);
    } else if (auto p = poller_.lock()) {
        p->set_mask(io, POLL_WRITE);
    } else {
        // No loop left to finish the write: report it rather than leave the
        // caller waiting for ever.
        on_write_done(io, false);
    }
}

void IOHandler::handle_read_timeout(std::weak_ptr<Fd> fd) {
    if (auto io = as_io(fd)) on_read_timeout(io);
}

void IOHandler::handle_write_timeout(std::weak_ptr<Fd> fd) {
    if (auto io = as_io(fd)) on_write_timeout(io);
}

}  // namespace Net
