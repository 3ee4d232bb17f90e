/*
 * Checks the descriptor classes and MemBuff against real sockets, pipes and temporary files.
 * ScriptedFd forces short or failing writes, which makes the AsyncWrite path predictable: a short
 * first write leaves the rest pending in the object, and further writes are refused until
 * continue_write or the loop has finished or dropped it. The last test runs that path through
 * Net::Manager, with a second handler draining the peer so that the writer can go on.
 */
#include "net/fd_io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <deque>

#include <gtest/gtest.h>

#include "net/error.h"
#include "net/manager.h"
#include "net/membuff.h"
#include "net/null_fd.h"
#include "qivtest/temp_dir.h"
#include "test_util.h"

namespace {

using nettest::FdPair;
using qivtest::TempDir;

std::shared_ptr<Net::MemBuff> buf(const std::string& s) {
    return std::make_shared<Net::MemBuff>(s);
}

// A descriptor whose writes the kernel takes in pieces of a scripted size
// (or fail with a scripted errno), over a real pipe or socket.
class ScriptedFd : public Net::Fd_IO {
public:
    ScriptedFd(int fd, bool blocking) : Net::Fd_IO(nullptr, -1, -1, fd, blocking) {}
    std::deque<int> script;  // bytes taken per call; negative: fail with -value as errno
    int calls = 0;

protected:
    int sys_write(const void* data, int length) override {
        // Counted before the script is looked at, so failing and unscripted calls are included.
        ++calls;
        if (script.empty()) return Net::Fd_IO::sys_write(data, length);
        const int step = script.front();
        script.pop_front();
        if (step < 0) {
            // Fails without touching the descriptor, so a scripted EPIPE raises no SIGPIPE.
            errno = -step;
            return -1;
        }
        // The bytes really go out, so the peer can check content and order. The limit matters when
        // a step is larger than what is left to write.
        return Net::Fd_IO::sys_write(data, std::min(step, length));
    }
};

TEST(FdIo, ReadReportsEofAndWouldBlock) {
    auto pair = FdPair::sockets();
    auto io = std::make_shared<Net::Fd_IO>(nullptr, -1, -1, pair.release(0), false);
    char b[16];
    int n = 0;
    EXPECT_EQ(io->read(b, sizeof b, n), Net::IO_AGAIN);
    EXPECT_EQ(io->error_text(), "read(): " + Net::sys_text(EAGAIN));
    EXPECT_EQ(io->error_code(), EAGAIN);
    pair.put(1, "abc");
    EXPECT_EQ(io->read(b, sizeof b, n), Net::IO_OK);
    EXPECT_EQ(n, 3);
    // A successful read clears the error left by the IO_AGAIN before it.
    EXPECT_EQ(io->error_code(), 0);
    pair.close(1);
    EXPECT_EQ(io->read(b, sizeof b, n), Net::IO_EOF);
    EXPECT_EQ(io->error_text(), "Data EOF");
}

TEST(FdIo, ReadIntoBufferAppendsAfterHeldBytes) {
    auto pair = FdPair::sockets();
    auto io = std::make_shared<Net::Fd_IO>(nullptr, -1, -1, pair.release(0), false);
    auto b = buf("head:");
    // Drops "he", leaving the three bytes "ad:" in front of what the reads append.
    b->consume(2);
    pair.put(1, "0123456789");
    EXPECT_EQ(io->read(b, 4), Net::IO_OK);
    EXPECT_EQ(std::string(b->data(), b->size()), "ad:0123");
    // Asking for more than is there is not an error: the six remaining bytes arrive with IO_OK.
    EXPECT_EQ(io->read(b, 100), Net::IO_OK);
    EXPECT_EQ(std::string(b->data(), b->size()), "ad:0123456789");
    EXPECT_EQ(io->read(b, 100), Net::IO_AGAIN);
    // 3 held bytes plus 10 read ones; the read that found nothing left the size alone.
    EXPECT_EQ(b->size(), 13);
}

TEST(FdIo, AsyncWriteInPiecesAndWriteInProgress) {
    auto pair = FdPair::sockets();
    auto io = std::make_shared<ScriptedFd>(pair.release(0), false);
    bool done = true;
    // Taken whole.
    EXPECT_EQ(io->AsyncWrite(buf("0123456789"), done), Net::IO_OK);
    EXPECT_TRUE(done);
    EXPECT_FALSE(io->is_writing());
    // Taken 4 bytes, then the other 6.
    io->script = {4};
    // A short write still returns IO_OK. It is done that tells the caller whether a rest is
    // pending.
    EXPECT_EQ(io->AsyncWrite(buf("abcdefghij"), done), Net::IO_OK);
    EXPECT_FALSE(done);
    EXPECT_TRUE(io->is_writing());
    // Both ways of writing must refuse while a rest is pending, as new bytes would land in the
    // middle of the old buffer.
    for (auto attempt : {0, 1}) {
        try {
            int n;
            if (attempt == 0) {
                io->AsyncWrite(buf("x"), done);
            } else {
                io->write("x", 1, n);
            }
            FAIL() << "no throw";
        } catch (const Net::Error& e) {
            EXPECT_STREQ(e.what(), "Write operation in progress");
        }
    }
    // The script is used up, so this call sends the other six bytes in one go.
    EXPECT_TRUE(io->continue_write());
    EXPECT_FALSE(io->is_writing());
    EXPECT_FALSE(io->continue_write());  // nothing pending
    // The refused "x" left no trace in the stream.
    EXPECT_EQ(nettest::drain(pair.fd[1]), "0123456789abcdefghij");
}

TEST(FdIo, FailedContinueWriteDropsThePendingBuffer) {
    auto pair = FdPair::sockets();
    auto io = std::make_shared<ScriptedFd>(pair.release(0), false);
    // The first write takes three bytes and leaves seven pending; the continuation then fails.
    io->script = {3, -EPIPE};
    bool done;
    ASSERT_EQ(io->AsyncWrite(buf("0123456789"), done), Net::IO_OK);
    EXPECT_FALSE(io->continue_write());
    EXPECT_EQ(io->error_text(), "write():" + Net::sys_text(EPIPE));
    EXPECT_EQ(io->error_code(), EPIPE);
    EXPECT_FALSE(io->is_writing());
    // This would throw "Write operation in progress" if the failed buffer were still held.
    EXPECT_EQ(io->AsyncWrite(buf("next"), done), Net::IO_OK);
    EXPECT_TRUE(done);
}

TEST(FdIo, AsyncWriteErrors) {
    auto pair = FdPair::sockets();
    auto io = std::make_shared<ScriptedFd>(pair.release(0), false);
    bool done = true;
    io->script = {-EAGAIN};
    EXPECT_EQ(io->AsyncWrite(buf("abc"), done), Net::IO_AGAIN);
    EXPECT_FALSE(done);
    // Nothing was taken, so nothing is kept pending: after IO_AGAIN the caller has to offer the
    // buffer again.
    EXPECT_FALSE(io->is_writing());
    io->script = {-EBADF};
    EXPECT_EQ(io->AsyncWrite(buf("abc"), done), Net::IO_ERROR);
    EXPECT_EQ(io->error_text(), "write(): " + Net::sys_text(EBADF));
}

TEST(FdIo, BlockingAsyncWriteFinishesByItself) {
    auto pair = FdPair::sockets();
    auto io = std::make_shared<ScriptedFd>(pair.release(0), true);
    io->script = {3, 3, 3};
    bool done = false;
    EXPECT_EQ(io->AsyncWrite(buf("0123456789"), done), Net::IO_OK);
    EXPECT_TRUE(done);
    EXPECT_FALSE(io->is_writing());
    // Three scripted writes of 3 bytes and an unscripted one for the last byte: 3 + 3 + 3 + 1 =
    // 10.
    EXPECT_EQ(io->calls, 4);
    EXPECT_EQ(nettest::drain(pair.fd[1]), "0123456789");
    // A failure midway: IO_ERROR with the failed write's text, nothing pending.
    io->script = {2, -ECONNRESET};
    EXPECT_EQ(io->AsyncWrite(buf("abcdef"), done), Net::IO_ERROR);
    EXPECT_FALSE(io->is_writing());
    EXPECT_EQ(io->error_code(), ECONNRESET);
}

TEST(FdIo, BlockingModeIsRecordedAndApplied) {
    auto pair = FdPair::pipe();
    auto later = std::make_shared<Net::Fd_IO>();
    // Without a descriptor the mode is just recorded and the call succeeds, while close-on-exec
    // has nothing to act on and fails.
    EXPECT_EQ(later->set_blocking(true), Net::IO_OK);
    EXPECT_TRUE(later->blocking());
    EXPECT_EQ(later->set_close_on_exec(true), Net::IO_ERROR);  // no descriptor
    auto nonblocking = std::make_shared<Net::Fd_IO>(nullptr, -1, -1, pair.release(0), false);
    EXPECT_TRUE(nettest::non_blocking(nonblocking->fd()));
    auto blocking = std::make_shared<Net::Fd_IO>(nullptr, -1, -1, pair.release(1), true);
    EXPECT_FALSE(nettest::non_blocking(blocking->fd()));
    EXPECT_EQ(blocking->set_close_on_exec(false), Net::IO_OK);
    EXPECT_FALSE(nettest::close_on_exec(blocking->fd()));
    EXPECT_EQ(blocking->set_close_on_exec(true), Net::IO_OK);
    EXPECT_TRUE(nettest::close_on_exec(blocking->fd()));
    // Saved because close() resets fd() to -1, and the check below needs the old number to show
    // that the kernel descriptor is closed.
    const int number = blocking->fd();
    blocking->close();
    EXPECT_EQ(blocking->fd(), -1);
    EXPECT_EQ(::fcntl(number, F_GETFD), -1);
    EXPECT_EQ(blocking->set_blocking(false), Net::IO_OK);
    // A bad number: fcntl fails with its text.
    auto bad = std::make_shared<Net::Fd_IO>(nullptr, -1, -1, 100000, false);
    // The constructor applies the blocking mode itself, so its failure is already recorded on the
    // new object.
    EXPECT_EQ(bad->error_text(), "fcntl(): " + Net::sys_text(EBADF));
    bad->attach(-1);
}

TEST(File, OpenModes) {
    TempDir dir;
    struct Case {
        int mode;
        int access;
    };
    const Case cases[] = {
        {Net::File::READ, O_RDONLY},
        {Net::File::WRITE, O_WRONLY},
        {Net::File::READ | Net::File::WRITE, O_RDWR},
        {0, O_RDONLY},
    };
    const std::string path = dir.file("f");
    auto f = std::make_shared<Net::File>();
    // The permissions matter for this creating open; the later ones work on an existing file and
    // pass 0.
    ASSERT_EQ(f->open(path, Net::File::WRITE | Net::File::CREATE, 0600), Net::IO_OK);
    int n;
    ASSERT_EQ(f->write("hello", 5, n), Net::IO_OK);
    for (const Case& c : cases) {
        // The same object is reopened without a close in between, and a mode of 0 means read-only.
        ASSERT_EQ(f->open(path, c.mode, 0), Net::IO_OK) << c.mode;
        // F_GETFL also returns flags such as O_NONBLOCK, so the access mode has to be masked out.
        EXPECT_EQ(::fcntl(f->fd(), F_GETFL) & O_ACCMODE, c.access);
        EXPECT_TRUE(nettest::close_on_exec(f->fd()));
        EXPECT_TRUE(nettest::non_blocking(f->fd()));
    }
    ASSERT_EQ(f->open(path, Net::File::WRITE | Net::File::TRUNCATE, 0), Net::IO_OK);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    auto blocking = std::make_shared<Net::File>(nullptr, -1, true);
    ASSERT_EQ(blocking->open(path, Net::File::READ, 0), Net::IO_OK);
    EXPECT_FALSE(nettest::non_blocking(blocking->fd()));

    EXPECT_EQ(f->open(dir.file("missing"), Net::File::READ, 0), Net::IO_ERROR);
    EXPECT_EQ(f->error_text(), "open(): " + Net::sys_text(ENOENT));
    EXPECT_EQ(f->error_code(), ENOENT);
    // A failed open leaves the object without a descriptor, although it held one before the call.
    EXPECT_EQ(f->fd(), -1);
}

TEST(MemBuff, ConsumeClearAndData) {
    Net::MemBuff b("0123456789");
    // The result is the new read position, not the number of bytes left.
    EXPECT_EQ(b.consume(3), 3);
    EXPECT_EQ(std::string(b.data(), b.size()), "3456789");
    EXPECT_EQ(b.consume(7), 3);  // all held bytes: empty, old position back
    EXPECT_EQ(b.size(), 0);
    // An empty buffer gives a null pointer, so callers must look at size() before using data().
    EXPECT_EQ(b.data(), nullptr);
    b.append(std::string("ab"));
    b.append("cd", 2);
    b.append(std::make_shared<Net::MemBuff>("ef"));
    EXPECT_EQ(std::string(b.data(), b.size()), "abcdef");
    // The copy has its own bytes: clearing the original below does not change it.
    Net::MemBuff copy(b);
    b.clear();
    EXPECT_EQ(b.size(), 0);
    EXPECT_EQ(std::string(copy.data(), copy.size()), "abcdef");
    Net::MemBuff raw("xyz", 3);
    // The source lies inside the buffer being grown, so it must stay readable even if the storage
    // moves.
    raw.append(raw.data(), raw.size());  // its own bytes
    EXPECT_EQ(std::string(raw.data(), raw.size()), "xyzxyz");
    // A null pointer or a negative length appends nothing, and the size stays at 6.
    raw.append(nullptr, 5);
    raw.append("q", -1);
    EXPECT_EQ(raw.size(), 6);
}

TEST(MemBuff, PutFillsAReservedHeader) {
    Net::MemBuff b(std::string(10, ' ') + "<body/>");
    const int size = b.size();
    // Overwriting within the held bytes does not lengthen the buffer, so the end stays at 10 + 7 =
    // 17.
    EXPECT_EQ(b.put(std::string("7         "), 0), size);
    EXPECT_EQ(std::string(b.data(), b.size()), "7         <body/>");
    // After a consume, offsets count from the read position.
    b.consume(10);
    // Offset 1 is storage position 11. The result counts from the start of the storage, so it is
    // 17 although size() is now 7.
    EXPECT_EQ(b.put("B", 1, 1), 17);
    EXPECT_EQ(std::string(b.data(), b.size()), "<Body/>");
    // Past the end: the buffer grows and the gap is zero-filled.
    EXPECT_EQ(b.put("!", 1, 9), 20);
    EXPECT_EQ(std::string(b.data(), b.size()), std::string("<Body/>\0\0!", 10));
    // 10 - 11 = -1 lies before the start of the storage.
    EXPECT_THROW(b.put("x", 1, -11), std::out_of_range);
    EXPECT_EQ(b.put(std::make_shared<Net::MemBuff>("<b"), 0), 20);
    EXPECT_EQ(std::string(b.data(), 2), "<b");
}

// Adds nothing to NullHandler; the test watches its lifetime through a weak pointer.
struct CountingHandler : Net::NullHandler {};

TEST(NullFd, NeverClosesItsNumberAndReleasesItsHandler) {
    auto pair = FdPair::pipe();
    auto h = std::make_shared<CountingHandler>();
    std::weak_ptr<CountingHandler> watch = h;
    {
        auto fd = Net::NullFd::create(h, pair.fd[0]);
        // From here the descriptor object holds the last strong reference, so the handler's end
        // shows when that object lets go.
        h.reset();
        EXPECT_EQ(fd->fd(), pair.fd[0]);
        EXPECT_EQ(fd->read_timeout(), -1);
        EXPECT_EQ(fd->write_timeout(), -1);
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_NE(::fcntl(pair.fd[0], F_GETFD), -1);
    // Many at once come from the pool and go back to it.
    std::vector<std::shared_ptr<Net::NullFd>> many;
    // The numbers need not be open descriptors, and the low ones may be the process's own streams,
    // which stay open.
    for (int i = 0; i < 1000; ++i) many.push_back(Net::NullFd::create(nullptr, i));
    EXPECT_EQ(many[999]->fd(), 999);
}

// Writes one large buffer through a socket with a small send buffer; the
// loop's other entry drains the peer meanwhile.
class BigWriter : public Net::IOHandler {
public:
    using Net::IOHandler::IOHandler;
    int done_calls = 0;
    bool ok = false;
    int on_write_calls = 0;
    void on_write_done(std::weak_ptr<Net::Fd_IO>, bool result) override {
        ++done_calls;
        ok = result;
    }
    void on_read(std::weak_ptr<Net::Fd_IO>) override {}
    // Counts writability that was not spent on finishing a pending write.
    void on_write(std::weak_ptr<Net::Fd_IO>) override { ++on_write_calls; }
    void on_read_timeout(std::weak_ptr<Net::Fd_IO>) override {}
    void on_write_timeout(std::weak_ptr<Net::Fd_IO>) override {}
    bool has_work(std::weak_ptr<Net::Fd_IO>) override { return false; }
    void on_shutdown(std::weak_ptr<Net::Fd_IO>) override {}
};

struct Drainer : Net::NullHandler {
    std::weak_ptr<Net::Manager> loop;  // the loop holds this handler
    std::string got;
    void handle_read(std::weak_ptr<Net::Fd> fd) override {
        auto f = fd.lock();
        got += nettest::drain(f->fd());
        // Read interest ends when it fires, so the drainer has to re-arm it to receive the next
        // piece.
        loop.lock()->set_mask(f, Net::POLL_READ);
    }
};

TEST(IOHandler, FinishesAPartialAsyncWriteThroughTheLoop) {
    auto loop = std::make_shared<Net::Manager>();
    auto pair = FdPair::sockets();
    const int small = 4096;
    // With a small send buffer, a payload of 1 << 20 = 1048576 bytes cannot go out in the first
    // write, which leaves a rest for the loop.
    ASSERT_EQ(::setsockopt(pair.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    auto writer_handler = std::make_shared<BigWriter>(loop);
    auto writer = std::make_shared<Net::Fd_IO>(writer_handler, -1, -1, pair.release(0), false);
    auto drainer = std::make_shared<Drainer>();
    drainer->loop = loop;
    auto reader = Net::NullFd::create(drainer, pair.fd[1]);
    loop->set_mask(reader, Net::POLL_READ);

    std::string payload(1 << 20, '\0');
    // i * 7 repeats every 256 bytes; the i / 251 term shifts the pattern, so that a lost or
    // repeated block shows up in the comparison.
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 7 + i / 251);
    bool done = true;
    ASSERT_EQ(writer->AsyncWrite(buf(payload), done), Net::IO_OK);
    ASSERT_FALSE(done);
    // AsyncWrite does not register the descriptor, so the caller arms write interest to get the
    // rest sent.
    loop->set_mask(writer, Net::POLL_WRITE);
    ASSERT_TRUE(nettest::run_until(*loop, [&] { return writer_handler->done_calls != 0; }));
    // The write is done once the kernel has the last bytes; the drainer may still have to read
    // them.
    ASSERT_TRUE(nettest::run_until(*loop, [&] { return drainer->got.size() >= payload.size(); }));
    EXPECT_TRUE(writer_handler->ok);
    EXPECT_EQ(writer_handler->done_calls, 1);
    EXPECT_EQ(writer_handler->on_write_calls, 0);
    // Compared inside EXPECT_TRUE so that a mismatch does not print both megabyte strings.
    EXPECT_TRUE(drainer->got == payload);
    // Without a pending write, writability reaches on_write.
    loop->set_mask(writer, Net::POLL_WRITE);
    loop->run(true);
    EXPECT_EQ(writer_handler->on_write_calls, 1);
}

}  // namespace
