/*
 * Exercises temporary files that start in memory, move to disk when the memory budget runs out,
 * and vanish on delete or release. The cases register a name, open it to get a handle, and drive
 * that handle through the same calls as a disk file, looking at image() to tell where the bytes
 * live: non-null in memory, null on disk. Budget, node list, disk-space answer and environment are
 * process-wide, so the fixture resets them around each case. Other cases cover name and folder
 * choice, links and files already in place, forked children and low disk space.
 */
#include "files/temp_files.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "files/file_layer.h"
#include "files/temp_dir.h"
#include "qivtest/temp_dir.h"

using namespace qivio;

namespace {

// Every case runs in its own process; the manager is process-wide, so each
// case starts from a clean manager and points the temporary folder at its
// own folder.
class TempFiles : public ::testing::Test {
protected:
    // Saves TMP and remembers whether it was set at all, since an unset variable and an empty one
    // must be restored differently. The remembered disk-space answer and its counter are cleared
    // too, so a fake query from one case cannot influence the next.
    void SetUp() override {
        const char* old = std::getenv("TMP");
        had_tmp_ = old != nullptr;
        if (had_tmp_) old_tmp_ = old;
        setenv("TMP", dir_.path().c_str(), 1);
        release_temp_files();
        temp_file_manager().set_limit(kInitialMemoryLimit);
        disk_space_info() = DiskSpaceInfo{};
        disk_space_counter() = 0;
        set_disk_space_query(nullptr);
    }
    // Files are released while the test folder still exists, because the dir_ member is destroyed
    // only after TearDown returns.
    void TearDown() override {
        release_temp_files();
        set_disk_space_query(nullptr);
        unsetenv("VUDADORODEZURO");
        unsetenv("TEMP");
        if (had_tmp_)
            setenv("TMP", old_tmp_.c_str(), 1);
        else
            unsetenv("TMP");
    }

    // Registers a temporary name in the test folder (owned by us, so it is
    // used as given).
    std::string new_name(const char* prefix = "tst") {
        char buf[512];
        EXPECT_EQ(make_temp_file_name(dir_.path().c_str(), prefix, &pass_, buf, sizeof buf),
                  &pass_);
        return buf;
    }

    qivtest::TempDir dir_;
    // Only its address matters: new_name passes it as the non-null owner and expects the same
    // pointer back.
    int pass_ = 0;
    bool had_tmp_ = false;
    std::string old_tmp_;
};

// The variable counts KiB: "33" gives 33 * 1024 = 33792, and 25165824 gives 24 GiB. The order of
// the cases matters, because "0" and "junk" expect the limit left behind by "33".
TEST_F(TempFiles, BudgetFromEnvironment) {
    struct Case {
        const char* value;
        int64_t limit;
    } cases[] = {
        {"32", kInitialMemoryLimit},  // 32768 bytes is not above 0x8000
        {"33", 33792},
        {"0", 33792},  // no positive product: the limit stays
        {"junk", 33792},
        // 24 GiB: would wrap in 32-bit arithmetic.
        {"25165824", int64_t{24} << 30},
    };
    for (const auto& c : cases) {
        setenv("VUDADORODEZURO", c.value, 1);
        EXPECT_EQ(init_memory_file_limit(), 1);
        EXPECT_EQ(temp_file_manager().limit(), c.limit) << c.value;
    }
    unsetenv("VUDADORODEZURO");
    temp_file_manager().set_limit(kInitialMemoryLimit);
    // Without the variable the limit is a quarter of physical memory. The pages are divided first
    // and then multiplied, so the expected value is a whole number of pages.
    init_memory_file_limit();
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    EXPECT_EQ(temp_file_manager().limit(), int64_t(pages / 4) * page);
    EXPECT_GT(temp_file_manager().limit(), 0);
}

TEST_F(TempFiles, MemoryAllowedAgainstLimit) {
    TTempFileManager& m = temp_file_manager();
    m.set_limit(40960);
    EXPECT_TRUE(m.memory_allowed());
    void* block = m.allocate(32768, nullptr);
    ASSERT_NE(block, nullptr);
    // With 32768 of 40960 bytes taken, 8192 are left, and that is already too little for memory to
    // be allowed.
    EXPECT_FALSE(m.memory_allowed());
    EXPECT_EQ(temp_memory_remaining(), 40960 - 32768);
    // The caller hands back the same size it asked for, and the count of bytes in use returns to
    // zero.
    m.release(block, 32768);
    EXPECT_EQ(m.in_use(), 0);
    m.set_limit(0x8000);  // ignored
    EXPECT_EQ(m.limit(), 40960);
}

TEST_F(TempFiles, MemoryFileTakesPagesAndReadsBack) {
    std::string name = new_name();
    // Opening as existing works although nothing is on disk: registering the name already made it
    // known, with an image in memory. A second open gives the same handle, not a new one.
    FileHandle h = open_named_file(name.c_str(), kAccessRead, 0, nullptr, kDispOpenExisting);
    ASSERT_NE(h, kInvalidHandle);
    ASSERT_NE(h->image(), nullptr);
    EXPECT_EQ(open_named_file(name.c_str(), kAccessRead, 0, nullptr, kDispOpenExisting), h);

    std::vector<char> data(5000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7);
    uint32_t n = 0;
    ASSERT_EQ(write_file_handle(h, data.data(), 5000, &n), 1);
    EXPECT_EQ(n, 5000u);
    // The page table has 1024 entries, and 5000 bytes need two pages of 4096.
    EXPECT_EQ(h->image()->entries(), 1024u);
    EXPECT_EQ(h->image()->pages(), 2u);
    EXPECT_EQ(h->image()->length(), 5000u);
    EXPECT_EQ(h->image()->position(), 5000u);
    EXPECT_FALSE(qivtest::exists_nofollow(name));  // lives in memory only

    // After a close the next read starts at 0 and stops at the length.
    ASSERT_EQ(close_file_handle(h), 1);
    std::vector<char> back(10000);
    ASSERT_EQ(read_file_handle(h, back.data(), 10000, &n), 1);
    EXPECT_EQ(n, 5000u);
    EXPECT_EQ(h->image()->position(), 5000u);
    EXPECT_EQ(std::memcmp(back.data(), data.data(), 5000), 0);
    EXPECT_EQ(file_handle_size(h, nullptr), 5000u);

    // Deleting the name frees the pages and the node, so the handle must not be used after this.
    EXPECT_EQ(delete_named_file(name.c_str()), 1);
    EXPECT_EQ(temp_file_manager().find_node(name.c_str()), nullptr);
    EXPECT_EQ(temp_file_manager().in_use(), 0);
}

TEST_F(TempFiles, MemoryFileBehavesLikeDiskFile) {
    // The same operations on a memory file and on a plain disk file give the
    // same positions, sizes and bytes.
    std::string mem_name = new_name();
    std::string disk_name = dir_ / "plain";
    FileHandle mem = open_named_file(mem_name.c_str(), 0, 0, nullptr, kDispCreateAlways);
    FileHandle disk = open_named_file(disk_name.c_str(), 0, 0, nullptr, kDispCreateAlways);
    ASSERT_NE(mem->image(), nullptr);
    ASSERT_EQ(disk->image(), nullptr);
    // One entry per operation. For a read, offset holds the number of bytes to ask for; for a seek
    // it is the distance from origin; a write uses only data, and set end uses none of them.
    // Traced: the first write ends at 6000, the seek lands on 5900, "tail-bytes" ends at 5910, and
    // after the read of 20 bytes from 3 and the step back by 5 the position is 18, which the first
    // set end makes the length.
    struct Step {
        char op;  // w write, s seek, e set end, r read
        int64_t offset;
        int origin;
        std::string data;
    } steps[] = {
        {'w', 0, 0, std::string(6000, 'a')},
        {'s', -100, kSeekEnd, ""},
        {'w', 0, 0, "tail-bytes"},
        {'s', 3, kSeekBegin, ""},
        {'r', 20, 0, ""},
        {'s', -5, kSeekCurrent, ""},
        {'s', -50, kSeekBegin, ""},  // fails, position stays
        {'s', 0, 9, ""},             // bad origin fails
        {'e', 0, 0, ""},
        {'s', 12000, kSeekBegin, ""},
        {'w', 0, 0, "far"},
        {'s', 9000, kSeekBegin, ""},
        {'e', 0, 0, ""},
        {'s', 15000, kSeekBegin, ""},
        {'e', 0, 0, ""},  // extends; the new bytes read as zeros
        {'s', 0, kSeekBegin, ""},
        {'r', 16000, 0, ""},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(std::string(1, st.op) + std::to_string(st.offset));
        switch (st.op) {
            case 'w': {
                uint32_t a = 0, b = 0;
                EXPECT_EQ(write_file_handle(mem, st.data.data(), st.data.size(), &a),
                          write_file_handle(disk, st.data.data(), st.data.size(), &b));
                EXPECT_EQ(a, b);
                break;
            }
            case 's':
                EXPECT_EQ(seek_file_handle64(mem, st.offset, st.origin),
                          seek_file_handle64(disk, st.offset, st.origin));
                break;
            case 'e':
                EXPECT_EQ(set_end_of_file_handle(mem), set_end_of_file_handle(disk));
                break;
            case 'r': {
                // Both buffers start filled with question marks, so comparing them whole also
                // shows that neither read touched bytes past its count. The last read asks for
                // 16000 bytes of a 15000 byte file.
                std::string a(st.offset, '?'), b(st.offset, '?');
                uint32_t na = 0, nb = 0;
                EXPECT_EQ(read_file_handle(mem, a.data(), a.size(), &na),
                          read_file_handle(disk, b.data(), b.size(), &nb));
                EXPECT_EQ(na, nb);
                EXPECT_EQ(a, b);
                break;
            }
        }
        // Size and position are compared after every step, also after the failing seeks, so a
        // difference shows at the step that caused it.
        EXPECT_EQ(file_handle_size64(mem), file_handle_size64(disk));
        EXPECT_EQ(seek_file_handle64(mem, 0, kSeekCurrent),
                  seek_file_handle64(disk, 0, kSeekCurrent));
    }
    close_file_handle(disk);
}

TEST_F(TempFiles, SetEndKeepsHoldingPageAndGapsReadAsZeros) {
    std::string name = new_name();
    FileHandle h = open_named_file(name.c_str(), 0, 0, nullptr, kDispCreateAlways);
    // 10000 bytes of ones occupy pages 0 to 2. Cutting at 4096 keeps page 1, which holds the new
    // end position (4096 / 4096 = 1), and drops page 2.
    std::vector<char> ones(10000, 1);
    ASSERT_EQ(write_file_handle(h, ones.data(), 10000, nullptr), 1);
    ASSERT_EQ(seek_file_handle(h, 4096, nullptr, kSeekBegin), 4096);
    ASSERT_EQ(set_end_of_file_handle(h), 1);
    EXPECT_TRUE(h->image()->has_page(0));
    EXPECT_TRUE(h->image()->has_page(1));
    EXPECT_FALSE(h->image()->has_page(2));
    EXPECT_EQ(file_handle_size(h, nullptr), 4096u);

    // A write beyond the length leaves a gap that reads as zeros, also over
    // bytes that were cut off before.
    ASSERT_EQ(seek_file_handle(h, 9000, nullptr, kSeekBegin), 9000);
    ASSERT_EQ(write_file_handle(h, "z", 1, nullptr), 1);
    ASSERT_EQ(seek_file_handle(h, 4000, nullptr, kSeekBegin), 4000);
    // The read covers bytes 4000 to 9000. Its first 96 bytes, 4000 to 4095, survived the cut; the
    // next 4904, 4096 to 8999, are the gap; the last one is the new "z". Page 1 was kept and had
    // held ones, so its cut-off part must be cleared for the gap to read as zeros.
    std::vector<char> back(5001);
    uint32_t n = 0;
    ASSERT_EQ(read_file_handle(h, back.data(), 5001, &n), 1);
    ASSERT_EQ(n, 5001u);
    for (int i = 0; i < 96; ++i) ASSERT_EQ(back[i], 1) << i;
    for (int i = 96; i < 5000; ++i) ASSERT_EQ(back[i], 0) << i;
    EXPECT_EQ(back[5000], 'z');
}

TEST_F(TempFiles, SpillWritesImageAndContinuesAtPosition) {
    std::string name = new_name();
    FileHandle h = open_named_file(name.c_str(), 0, 0, nullptr, kDispCreateAlways);
    std::vector<char> data(5000, 'a');
    ASSERT_EQ(write_file_handle(h, data.data(), 5000, nullptr), 1);
    // The position is moved away from the end before the spill, so that the later write of "B"
    // shows whether the disk file carries on at 100 rather than at 0 or 5000.
    ASSERT_EQ(seek_file_handle(h, 100, nullptr, kSeekBegin), 100);
    ASSERT_EQ(h->spill_to_disk(), 1);
    EXPECT_EQ(h->image(), nullptr);
    EXPECT_EQ(temp_file_manager().in_use(), 0);
    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5000);
    // The spilled copy may be read and written by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(write_file_handle(h, "B", 1, nullptr), 1);
    close_file_handle(h);
    EXPECT_EQ(qivtest::read_text(name)[100], 'B');

    // A reopen of the spilled name reaches the same node and the disk data.
    FileHandle again = open_named_file(name.c_str(), kAccessRead, 0, nullptr, kDispOpenExisting);
    EXPECT_EQ(again, h);
    char c = 0;
    seek_file_handle(again, 100, nullptr, kSeekBegin);
    ASSERT_EQ(read_file_handle(again, &c, 1, nullptr), 1);
    EXPECT_EQ(c, 'B');

    // Release removes the disk copy as well as the node.
    release_temp_files();
    EXPECT_FALSE(qivtest::exists_nofollow(name));
}

// Two memory files compete for one budget. The write that needs more room pushes the other, larger
// file to disk and stays in memory itself; only when the writer is the largest does it go to disk.
TEST_F(TempFiles, OverBudgetSpillsLargestOtherFile) {
    setenv("VUDADORODEZURO", "40", 1);  // 40960 bytes
    init_memory_file_limit();
    std::string big = new_name("big");
    std::string small = new_name("sml");
    FileHandle hb = open_named_file(big.c_str(), 0, 0, nullptr, kDispCreateAlways);
    FileHandle hs = open_named_file(small.c_str(), 0, 0, nullptr, kDispCreateAlways);
    ASSERT_NE(hb->image(), nullptr);
    ASSERT_NE(hs->image(), nullptr);
    std::vector<char> data(20000, 'x');
    // The big file takes its table (8 KiB) and 5 pages.
    ASSERT_EQ(write_file_handle(hb, data.data(), 20000, nullptr), 1);
    EXPECT_NE(hb->image(), nullptr);
    // The small file then needs more than the budget leaves: the big one goes
    // to disk.
    ASSERT_EQ(write_file_handle(hs, data.data(), 12000, nullptr), 1);
    EXPECT_EQ(hb->image(), nullptr);
    EXPECT_NE(hs->image(), nullptr);
    EXPECT_TRUE(qivtest::exists_nofollow(big));
    EXPECT_FALSE(qivtest::exists_nofollow(small));

    // Now the small file is the largest memory file and asks for memory
    // itself: it is not spilled by the allocator, so its own write spills it.
    data.resize(24000, 'y');
    // The write continues at 12000 and ends at 36000, which takes 9 pages. With the table that is
    // 36864 + 8192 = 45056 bytes, too many even with the big file gone. The spill moves the first
    // 12000 bytes to disk, and the write then completes there, hence the size of 36000.
    ASSERT_EQ(write_file_handle(hs, data.data(), 24000, nullptr), 1);
    EXPECT_EQ(hs->image(), nullptr);
    struct stat st;
    ASSERT_EQ(stat(small.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 36000);

    release_temp_files();
    EXPECT_FALSE(qivtest::exists_nofollow(big));
    EXPECT_FALSE(qivtest::exists_nofollow(small));
}

TEST_F(TempFiles, RequesterThatIsLargestIsRefusedNotSpilled) {
    temp_file_manager().set_limit(0x9000);
    std::string name = new_name();
    FileHandle h = open_named_file(name.c_str(), 0, 0, nullptr, kDispCreateAlways);
    ASSERT_NE(h->image(), nullptr);
    // The request is one byte above the whole limit. Passing the image as the requester keeps the
    // allocator from spilling the very file that is asking; it answers null and leaves the choice
    // to the caller.
    EXPECT_EQ(temp_file_manager().allocate(0x9001, h->image()), nullptr);
    EXPECT_NE(h->image(), nullptr);
}

uint64_t g_fake_available = 0;

// Stands in for the real disk query and gives the same answer for every path. The figure does not
// shrink as files are written; a case changes g_fake_available when it wants another one.
void nearly_full(const char*, DiskSpaceInfo* info) {
    info->total = 100 << 20;
    info->available = g_fake_available;
}

TEST_F(TempFiles, SpillRefusedWhenLessThanThreeMiBWouldStayFree) {
    set_disk_space_query(nearly_full);
    g_fake_available = 0x300000 + 1000;  // 3 MiB and 1000 bytes
    temp_file_manager().set_limit(0x9000);
    std::string name = new_name();
    FileHandle h = open_named_file(name.c_str(), 0, 0, nullptr, kDispCreateAlways);
    std::vector<char> data(20000, 'q');
    ASSERT_EQ(write_file_handle(h, data.data(), 999, nullptr), 1);
    // 999 bytes on disk leave 3 MiB + 1 free: allowed.
    ASSERT_EQ(h->spill_to_disk(), 1);
    // 1001 more bytes would leave less than 3 MiB.
    disk_space_info() = DiskSpaceInfo{};
    EXPECT_EQ(write_file_handle(h, data.data(), 1001, nullptr), 0);
    EXPECT_TRUE(temp_disk_space_ok(h, name.c_str(), 999));

    // A memory file whose spill would break the rule stays in memory and
    // its write fails.
    std::string other = new_name();
    FileHandle ho = open_named_file(other.c_str(), 0, 0, nullptr, kDispCreateAlways);
    ASSERT_NE(ho->image(), nullptr);
    ASSERT_EQ(write_file_handle(ho, data.data(), 20000, nullptr), 1);
    g_fake_available = 0x300000 + 100;
    disk_space_info() = DiskSpaceInfo{};
    // A further 20000 bytes would need 10 pages and the table, 49152 bytes against a limit of
    // 36864, so the file has to spill. Only 100 bytes are available above the 3 MiB, so the spill
    // is refused; the write fails as a whole and the length stays 20000.
    EXPECT_EQ(write_file_handle(ho, data.data(), 20000, nullptr), 0);
    EXPECT_EQ(ho->image()->length(), 20000u);
    EXPECT_NE(ho->image(), nullptr);
    EXPECT_FALSE(qivtest::exists_nofollow(other));
}

TEST_F(TempFiles, SpillNeverFollowsPlantedLink) {
    std::string name = new_name();
    std::string victim = dir_ / "victim";
    qivtest::write_text(victim, "keep");
    // The link sits at the registered name before anything is written to disk. Open and write
    // still succeed, since they touch memory only; the spill is the first step to meet the link.
    ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0);
    FileHandle h = open_named_file(name.c_str(), 0, 0, nullptr, kDispCreateAlways);
    ASSERT_EQ(write_file_handle(h, "evil", 4, nullptr), 1);
    // A refused spill must keep the image, which holds the only copy of the data.
    EXPECT_EQ(h->spill_to_disk(), 0);
    EXPECT_NE(h->image(), nullptr);
    EXPECT_EQ(qivtest::read_text(victim), "keep");
    struct stat st;
    ASSERT_EQ(lstat(name.c_str(), &st), 0);  // the planted link is not ours to remove
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(TempFiles, DiskBackedTemporaryNameIsCreatedExclusively) {
    temp_file_manager().set_limit(0x9000);
    // Of 36864 bytes this leaves 4096, so the next name is registered without an image and its
    // file is created on disk at open.
    void* hold = temp_file_manager().allocate(0x8000, nullptr);  // no memory for new names
    std::string name = new_name();
    ASSERT_EQ(temp_file_manager().find_node(name.c_str())->image(), nullptr);
    qivtest::write_text(name, "planted");
    // Even the create-always mode fails here, because a file the manager did not create already
    // stands at the name, and its contents must survive.
    EXPECT_EQ(open_named_file(name.c_str(), 0, 0, nullptr, kDispCreateAlways), kInvalidHandle);
    EXPECT_EQ(qivtest::read_text(name), "planted");
    unlink(name.c_str());
    FileHandle h = open_named_file(name.c_str(), 0, 0, nullptr, kDispCreateAlways);
    ASSERT_NE(h, kInvalidHandle);
    ASSERT_EQ(write_file_handle(h, "ok", 2, nullptr), 1);
    close_file_handle(h);
    // Once the manager has created the file itself, opening the name in the same mode is no
    // conflict and returns the known handle.
    EXPECT_EQ(open_named_file(name.c_str(), 0, 0, nullptr, kDispCreateAlways), h);
    temp_file_manager().release(hold, 0x8000);
    release_temp_files();
    EXPECT_FALSE(qivtest::exists_nofollow(name));
}

TEST_F(TempFiles, NamesInSharedFolderGoToPrivateFolder) {
    char buf[512];
    // A null owner together with the shared folder makes the name move to the private folder.
    make_temp_file_name("/tmp", "kv", nullptr, buf, sizeof buf);
    std::string name = buf;
    const std::string& priv = private_temp_dir();
    ASSERT_FALSE(priv.empty());
    // rfind with a start of 0 can match only at the beginning, so a result of 0 means that the
    // name starts with this text.
    EXPECT_EQ(name.rfind(priv + "/kv", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
    struct stat st;
    ASSERT_EQ(stat(priv.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(priv.rfind(dir_.path(), 0), 0u);  // inside the temporary folder (TMP)

    // Two names never collide: the counter moves on.
    char buf2[512];
    make_temp_file_name(dir_.path().c_str(), "kv", nullptr, buf2, sizeof buf2);
    EXPECT_STRNE(buf, buf2);
}

TEST_F(TempFiles, TemporaryFolderFromEnvironment) {
    qivtest::TempDir other;
    char buf[4096];
    // A TMP that names no existing folder is passed over in favour of TEMP, and with neither
    // usable the answer is /tmp. The folder is looked up afresh on each call, so changes to the
    // environment show at once.
    setenv("TMP", (dir_ / "missing").c_str(), 1);
    setenv("TEMP", other.path().c_str(), 1);
    EXPECT_EQ(get_temp_dir(0, buf), other.path().size());
    EXPECT_EQ(std::string(buf), other.path());
    unsetenv("TEMP");
    EXPECT_EQ(temp_dir(), "/tmp");
    setenv("TMP", dir_.path().c_str(), 1);
    EXPECT_EQ(temp_dir(), dir_.path());
}

TEST_F(TempFiles, DeleteAndReleaseRemoveDiskCopies) {
    std::string name = new_name();
    FileHandle h = open_named_file(name.c_str(), 0, 0, nullptr, kDispCreateAlways);
    write_file_handle(h, "abc", 3, nullptr);
    ASSERT_EQ(h->spill_to_disk(), 1);
    EXPECT_TRUE(qivtest::exists_nofollow(name));
    EXPECT_EQ(delete_named_file(name.c_str()), 1);
    EXPECT_FALSE(qivtest::exists_nofollow(name));
    // The deleted file was the only registered one, so an empty list proves that its node went
    // along with the disk copy.
    EXPECT_EQ(temp_file_manager().head(), nullptr);
}

TEST_F(TempFiles, ForkedChildLeavesParentFilesAlone) {
    std::string name = new_name();
    FileHandle h = open_named_file(name.c_str(), 0, 0, nullptr, kDispCreateAlways);
    write_file_handle(h, "parent", 6, nullptr);
    ASSERT_EQ(h->spill_to_disk(), 1);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child inherits the parent's list of files by the fork. Its release must leave the
        // disk copies alone, since the parent still uses them.
        release_temp_files();
        // _exit ends the child here, without the fixture's teardown, which would remove the folder
        // under the parent.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(qivtest::read_text(name), "parent");
    release_temp_files();
    EXPECT_FALSE(qivtest::exists_nofollow(name));
}

TEST_F(TempFiles, QueryDiskSpaceOfRealFolder) {
    DiskSpaceInfo info;
    // The file "x" need not exist: the query looks at the folder part of the path. Without a
    // slash, or with a missing folder, it reports UINT64_MAX instead of a real figure.
    query_disk_space((dir_ / "x").c_str(), &info);
    EXPECT_GT(info.total, 0u);
    EXPECT_NE(info.total, UINT64_MAX);
    query_disk_space("noslash", &info);
    EXPECT_EQ(info.total, UINT64_MAX);
    query_disk_space((dir_ / "missing/x").c_str(), &info);
    EXPECT_EQ(info.available, UINT64_MAX);
}

}  // namespace
