// The device of the stand-in qivmon-sim as its readers and writers see it
// (scripted back end): several whole records per read and per write, and
// the one-record reader of old. Skips where FUSE cannot run.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/device_record.h"
#include "sim_device.h"

namespace {

using Bytes = std::vector<uint8_t>;

class SimDeviceIo : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sim_.ok()) GTEST_SKIP() << sim_.why();
        fd_ = ::open(sim_.device().c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        if (fd_ >= 0) ::close(fd_);
    }
    void feed(const Bytes& bytes) { sim_.command("feed " + hex_of(bytes)); }
    // One read of at most `size` bytes; empty when nothing is waiting.
    Bytes read_some(std::size_t size) {
        Bytes buf(size);
        const ssize_t n = ::read(fd_, buf.data(), size);
        buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return buf;
    }

    SimDevice sim_;
    int fd_ = -1;
};

Bytes join(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(SimDeviceIo, AReadTakesEveryWholeRecordThatFitsAndNeverCutsOneItCanHold) {
    const Bytes a = qivdev::build_file_request(0, 1, 1, "/a", qivdev::kOpen, 0);
    const Bytes b = qivdev::build_file_request(0, 2, 2, "/bb", qivdev::kOpen, 0);
    const Bytes c = qivdev::build_file_request(0, 3, 3, "/ccc", qivdev::kClose, 0);
    for (const Bytes& r : {a, b, c}) feed(r);
    EXPECT_EQ(read_some(65536), join({a, b, c}));
    EXPECT_EQ(sim_.command("io"), "reads=1 records-read=3 writes=0 records-written=0");

    // A read with room for one and a half records takes the one.
    for (const Bytes& r : {a, b}) feed(r);
    EXPECT_EQ(read_some(a.size() + b.size() / 2), a);
    EXPECT_EQ(read_some(65536), b);

    // The reader of old: the header, then the payload it announces.
    for (const Bytes& r : {a, b}) feed(r);
    EXPECT_EQ(read_some(qivdev::kHeaderSize), Bytes(a.begin(), a.begin() + 4));
    EXPECT_EQ(read_some(a.size() - 4), Bytes(a.begin() + 4, a.end()));
    EXPECT_EQ(read_some(qivdev::kHeaderSize), Bytes(b.begin(), b.begin() + 4));
    // The rest of a record begun comes alone, whatever the room.
    feed(c);
    EXPECT_EQ(read_some(65536), Bytes(b.begin() + 4, b.end()));
    EXPECT_EQ(read_some(65536), c);

    // A chunk that is no record ends a read, and is never joined to one.
    const Bytes torn = {0x02, 0x0E};
    feed(a);
    feed(torn);
    feed(b);
    EXPECT_EQ(read_some(65536), a);
    EXPECT_EQ(read_some(65536), torn);
    EXPECT_EQ(read_some(65536), b);
    EXPECT_EQ(sim_.command("io"), "reads=11 records-read=11 writes=0 records-written=0");
}

TEST_F(SimDeviceIo, AWriteMayHoldSeveralWholeRecords) {
    const Bytes one = qivdev::build_file_answer(1, 0, nullptr);
    const Bytes two = qivdev::build_file_answer(2, 1, nullptr);
    const Bytes both = join({one, two});
    EXPECT_EQ(::write(fd_, both.data(), both.size()), static_cast<ssize_t>(both.size()));
    EXPECT_EQ(::write(fd_, one.data(), one.size()), static_cast<ssize_t>(one.size()));
    // Bytes after the last whole record are not taken.
    const Bytes torn = join({two, Bytes{0x03, 0x0E, 0x06}});
    EXPECT_EQ(::write(fd_, torn.data(), torn.size()), static_cast<ssize_t>(two.size()));
    // A write that does not begin with a whole record is refused.
    EXPECT_EQ(::write(fd_, both.data(), one.size() - 1), -1);
    EXPECT_EQ(errno, EINVAL);

    const auto writes = sim_.writes();
    ASSERT_EQ(writes.size(), 4u);
    const std::vector<std::string> expected = {hex_of(one), hex_of(two), hex_of(one), hex_of(two)};
    for (std::size_t i = 0; i < writes.size(); ++i) EXPECT_EQ(writes[i].hex, expected[i]) << i;
    EXPECT_EQ(sim_.command("io"), "reads=0 records-read=0 writes=3 records-written=4");

    // An unregister record among others unregisters.
    EXPECT_EQ(sim_.command("registered"), "1");
    const Bytes closing = join({one, qivdev::build_unregister()});
    EXPECT_EQ(::write(fd_, closing.data(), closing.size()), static_cast<ssize_t>(closing.size()));
    EXPECT_EQ(sim_.command("registered"), "0");
}

}  // namespace
