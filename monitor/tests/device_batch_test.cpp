// The device session's batches: every whole record of one read dispatched,
// a record cut short completed or lost as the one-record reader would, and
// the answers of a batch written together, or one by one to a device that
// takes one record per write (the stand-in's scripted device). Also the
// result cache emptied at once (a bases reload).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/device_record.h"
#include "monitor/device_session.h"
#include "monitor/result_cache.h"
#include "qivtest/temp_dir.h"
#include "sim_device.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace qivdev;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class DeviceBatch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
        // Room for the largest record and more, written before it is read.
        ::fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);
        session_.set_fd(fds_[0]);
        RecordHandlers h;
        h.file_request = [this](uint32_t, uint32_t, uint16_t q, const char* path, uint8_t op,
                                uint32_t) {
            calls_ += "file " + std::to_string(q) + " " + path + " " + std::to_string(op) + "\n";
        };
        h.sign_request = [this](uint16_t id, const char* path) {
            calls_ += "sign " + std::to_string(id) + " " + path + "\n";
        };
        session_.set_handlers(h);
        session_.set_log([this](const std::string& s) { log_ += s + "\n"; });
    }
    void TearDown() override {
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    void feed(const Bytes& b) {
        ASSERT_EQ(::write(fds_[1], b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }
    void close_writer() {
        ::close(fds_[1]);
        fds_[1] = -1;
    }

    int fds_[2] = {-1, -1};
    DeviceSession session_;
    std::string calls_, log_;
};

TEST_F(DeviceBatch, EveryWholeRecordOfOneReadIsDispatchedInOrder) {
    feed(build_file_request(0, 1, 7, "/a", kOpen, 0) + build_unregister() +
         build_sign_request(3, "/s") + build_file_request(0, 1, 8, "/b", kExec, 0));
    EXPECT_EQ(session_.read_records(), ReadResult::kDispatched);
    EXPECT_EQ(calls_, "file 7 /a 0\nsign 3 /s\nfile 8 /b " + std::to_string(kExec) + "\n");
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    EXPECT_EQ(session_.read_records(), ReadResult::kRetry);  // nothing left behind
    // The largest record the header can announce fits one read (it is
    // dropped above the limit, but consumed whole).
    ::fcntl(fds_[0], F_SETFL, 0);
    feed(build_file_request(0, 1, 9, std::string(0xFFFF - 20, 'x'), kOpen, 0));
    EXPECT_EQ(session_.read_records(), ReadResult::kDispatched);
    EXPECT_NE(log_.find("above the limit"), std::string::npos) << log_;
    feed(build_sign_request(4, "/t"));
    EXPECT_EQ(session_.read_records(), ReadResult::kDispatched);
    EXPECT_EQ(calls_.substr(calls_.rfind("sign")), "sign 4 /t\n");
}

// A device of one record per read may hand out a header alone (a reader
// asked for 4 bytes): its payload comes with the next read.
TEST_F(DeviceBatch, AHeaderAloneIsCompletedByTheNextRead) {
    const Bytes record = build_file_request(0, 1, 7, "/late", kOpen, 0);
    feed(Bytes(record.begin(), record.begin() + kHeaderSize));
    std::thread rest([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        feed(Bytes(record.begin() + kHeaderSize, record.end()));
    });
    EXPECT_EQ(session_.read_records(), ReadResult::kDispatched);
    rest.join();
    EXPECT_EQ(calls_, "file 7 /late 0\n");
}

TEST_F(DeviceBatch, ARecordCutShortIsLostAfterTheWholeOnesBeforeIt) {
    const Bytes whole = build_sign_request(1, "/w");
    const Bytes cut = build_file_request(0, 1, 7, "/cut", kOpen, 0);
    struct Case {
        const char* what;
        Bytes tail;
    } cases[] = {
        {"2-byte header", {0x02, 0x0E}},
        {"payload cut", Bytes(cut.begin(), cut.end() - 1)},
        {"header alone, then the end", Bytes(cut.begin(), cut.begin() + kHeaderSize)},
    };
    for (const Case& c : cases) {
        TearDown();
        calls_.clear();
        SetUp();
        feed(whole + c.tail);
        close_writer();
        EXPECT_EQ(session_.read_records(), ReadResult::kShort) << c.what;
        EXPECT_EQ(calls_, "sign 1 /w\n") << c.what;
        EXPECT_EQ(session_.read_records(), ReadResult::kEnd) << c.what;
    }
}

TEST_F(DeviceBatch, ABatchGoesOutInOneWrite) {
    session_.set_fd(fds_[1]);
    session_.begin_batch();
    EXPECT_TRUE(session_.send_file_answer(1, 0));
    session_.begin_batch();  // nested: only the outer end writes
    EXPECT_TRUE(session_.send_sign_answer(2, 1));
    session_.end_batch();
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    uint8_t buf[256];
    EXPECT_EQ(::read(fds_[0], buf, sizeof buf), -1) << "written before the batch ended";
    EXPECT_TRUE(session_.send_file_answer(3, 1));
    session_.end_batch();
    const Bytes all = build_file_answer(1, 0, nullptr) + build_sign_answer(2, 1) +
                      build_file_answer(3, 1, nullptr);
    ASSERT_EQ(::read(fds_[0], buf, sizeof buf), static_cast<ssize_t>(all.size()));
    EXPECT_EQ(Bytes(buf, buf + all.size()), all);
    EXPECT_TRUE(session_.batch_writes());
    // Outside a batch, one record per write as before.
    EXPECT_TRUE(session_.send_file_answer(4, 0));
    EXPECT_EQ(::read(fds_[0], buf, sizeof buf), static_cast<ssize_t>(kHeaderSize + 6));
}

TEST_F(DeviceBatch, AFailedBatchIsLoggedForEachAnswer) {
    session_.set_fd(fds_[0]);  // the read end: writes fail with EBADF
    session_.begin_batch();
    session_.send_file_answer(11, 0);
    session_.send_file_answer(12, 1);
    session_.end_batch();
    EXPECT_NE(log_.find("Cannot write the answer for queue id 11"), std::string::npos) << log_;
    EXPECT_NE(log_.find("Cannot write the answer for queue id 12"), std::string::npos) << log_;
}

// The stand-in's scripted device: one that takes one whole record per write,
// as the module does, refuses a batch (EINVAL), and its answers then go one
// by one; one that takes several records per write takes the batch. Either
// way it gets every answer once, in order, and nothing is logged.
TEST(DeviceBatchSim, TheDeviceGetsEveryAnswerOfTheBatchesInOrder) {
    SimDevice sim;
    if (!sim.ok()) GTEST_SKIP() << sim.why();
    const int fd = ::open(sim.device().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    DeviceSession session;
    std::string log;
    session.set_fd(fd);
    session.set_log([&](const std::string& s) { log += s + "\n"; });
    for (int round = 0; round < 2; ++round) {
        session.begin_batch();
        for (uint16_t q = 1; q <= 3; ++q)
            session.send_file_answer(static_cast<uint16_t>(q + 10 * round), 0);
        session.end_batch();
    }
    EXPECT_EQ(log, "");
    std::vector<std::string> written;
    for (const SimDevice::Write& w : sim.writes()) written.push_back(w.hex);
    std::vector<std::string> expected;
    for (uint16_t q : {1, 2, 3, 11, 12, 13})
        expected.push_back(hex_of(build_file_answer(q, 0, nullptr)));
    EXPECT_EQ(written, expected);
    ::close(fd);
}

TEST(ResultCacheClear, EverySlotIsEmptiedAndTheCacheStaysUsable) {
    qivtest::TempDir dir("rcclear");
    const std::string a = dir.write("a", "a"), b = dir.write("b", "b"), c = dir.write("c", "c");
    ResultCache cache(2, Hash::kMd5);
    CheckResult ok;
    cache.insert(nullptr, a, FileIdentity::of_path(a), ok);
    cache.insert(nullptr, b, FileIdentity::of_path(b), ok);
    cache.clear();
    EXPECT_EQ(cache.lookup(a, FileIdentity::of_path(a)), nullptr);
    EXPECT_EQ(cache.lookup(b, FileIdentity::of_path(b)), nullptr);
    EXPECT_EQ(cache.slot_of(a), -1);
    // Both slots are free again: two new files fit without replacing each other.
    cache.insert(nullptr, c, FileIdentity::of_path(c), ok);
    cache.insert(nullptr, a, FileIdentity::of_path(a), ok);
    EXPECT_NE(cache.lookup(c, FileIdentity::of_path(c)), nullptr);
    EXPECT_NE(cache.lookup(a, FileIdentity::of_path(a)), nullptr);
    ResultCache off(0, Hash::kMd5);
    off.clear();  // a disabled cache has nothing to empty
    EXPECT_FALSE(off.is_enabled());
}

}  // namespace
