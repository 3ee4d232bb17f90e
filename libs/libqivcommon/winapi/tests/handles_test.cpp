/*
 * Tests events, mutexes, semaphores, waits, the last error, thread slots and the interlocked
 * functions. Most tests first set a temporary folder as the shared one, because named objects keep
 * a "libcompat_" file there through which processes find each other. Tests that need a second
 * process fork one and judge it by its exit code or a byte on a pipe. Two tests raise the
 * descriptor limit first and are skipped when the system does not allow enough.
 */
#include "winapi/handles.h"

#include "winapi_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <vector>

namespace {

int wait_child(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, which no exit code can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(Handles, SlotTableHoldsAThousandHandles) {
    qivtest::TempDir dir;
    share_folder(dir);
    // Each event holds two descriptors.
    struct rlimit rl {};
    getrlimit(RLIMIT_NOFILE, &rl);
    // A thousand events take 2000 descriptors, and 100 are left for everything else. With fewer,
    // creation would fail for lack of descriptors before the slot table is full.
    if (rl.rlim_cur < 2100) {
        // The soft limit can be raised no further than the hard limit, so the result is checked
        // again below.
        rl.rlim_cur = rl.rlim_max < 2100 ? rl.rlim_max : 2100;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur < 2100) GTEST_SKIP() << "too few descriptors allowed";
    std::vector<HANDLE> open;
    // Slots already held by this process count too.
    for (;;) {
        HANDLE h = CreateEvent(nullptr, 0, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) break;
        open.push_back(h);
        // Stops the loop if the table never reports that it is full.
        ASSERT_LE(open.size(), static_cast<size_t>(kCompatHandleSlots));
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    ASSERT_TRUE(CloseHandle(open.back()));
    open.pop_back();
    // Closing one handle must make its slot usable again, although the table was full a moment
    // ago.
    HANDLE again = CreateEvent(nullptr, 0, 0, nullptr);
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    open.push_back(again);
    for (HANDLE h : open) CloseHandle(h);
    // The handle was closed in the loop above, so it must be rejected by now.
    EXPECT_EQ(CloseHandle(open.front()), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    int not_a_handle = 0;
    EXPECT_EQ(CheckHandle(&not_a_handle), 0);
}

TEST(Handles, SameNameInOneProcessSharesTheHandle) {
    qivtest::TempDir dir;
    share_folder(dir);
    HANDLE a = CreateMutex(nullptr, 0, "shared/lock");
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), 0u);
    HANDLE b = CreateMutex(nullptr, 0, "other/lock");  // only the last component names it
    EXPECT_EQ(b, a);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_TRUE(std::filesystem::exists(dir.file("libcompat_lock_mutex")));
    // Both creations returned one handle with two uses. The first close leaves it valid; the
    // second ends it and removes its file.
    EXPECT_EQ(CloseHandle(a), 1);
    EXPECT_EQ(CheckHandle(a), 1);
    EXPECT_EQ(CloseHandle(b), 1);
    EXPECT_EQ(CheckHandle(a), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.file("libcompat_lock_mutex")));
}

TEST(Handles, EventsResetAutomaticallyUnlessManual) {
    qivtest::TempDir dir;
    share_folder(dir);
    for (int manual = 0; manual < 2; ++manual) {
        // The event starts signalled. In automatic mode the first wait uses the signal up and the
        // second times out; in manual mode both succeed.
        HANDLE e = CreateEvent(nullptr, manual, 1, manual ? "ev_manual" : "ev_auto");
        ASSERT_NE(e, INVALID_HANDLE_VALUE);
        EXPECT_EQ(WaitForSingleObject(e, 0), 0u);
        EXPECT_EQ(WaitForSingleObject(e, 0), manual ? 0u : static_cast<DWORD>(WAIT_TIMEOUT));
        CloseHandle(e);
    }
}

TEST(Handles, MutexAndSemaphoreCounts) {
    qivtest::TempDir dir;
    share_folder(dir);
    HANDLE m = CreateMutex(nullptr, 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(m, 0), 0u);
    // The same thread already holds the mutex and still times out: taking it is not recursive.
    EXPECT_EQ(WaitForSingleObject(m, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(ReleaseMutex(m), 1);
    EXPECT_EQ(WaitForSingleObject(m, 0), 0u);
    CloseHandle(m);

    HANDLE s = CreateSemaphore(nullptr, 2, 2, "sem");
    LONG previous = -1;
    // The semaphore is already at its maximum of 2, so the release adds nothing: exactly two waits
    // succeed below and the third times out.
    EXPECT_EQ(ReleaseSemaphore(s, 1, &previous), 0);
    EXPECT_EQ(previous, 2);
    EXPECT_EQ(WaitForSingleObject(s, 0), 0u);
    EXPECT_EQ(WaitForSingleObject(s, 0), 0u);
    EXPECT_EQ(WaitForSingleObject(s, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // The answer is 0 here too, although the count did rise from 0 to 1, as the next wait shows.
    // The previous count is the value to look at.
    EXPECT_EQ(ReleaseSemaphore(s, 1, &previous), 0);
    EXPECT_EQ(previous, 0);
    EXPECT_EQ(WaitForSingleObject(s, 0), 0u);
    CloseHandle(s);
}

TEST(Handles, WaitsForSeveralObjects) {
    qivtest::TempDir dir;
    share_folder(dir);
    EXPECT_EQ(WaitForMultipleObjects(0, nullptr, 1, 0), 0u);
    HANDLE a = CreateEvent(nullptr, 0, 0, nullptr);
    HANDLE b = CreateEvent(nullptr, 0, 1, nullptr);
    HANDLE both[] = {a, b};
    // Waiting for any object returns its index, 1 for b, and uses up its signal, which is why b is
    // set again below.
    EXPECT_EQ(WaitForMultipleObjects(2, both, 0, 0), 1u);
    SetEvent(b);
    // Waiting for all times out because a is not set, and must leave b's signal alone: setting
    // only a afterwards is enough for the next wait to succeed.
    EXPECT_EQ(WaitForMultipleObjects(2, both, 1, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    SetEvent(a);
    EXPECT_EQ(WaitForMultipleObjects(2, both, 1, 0), 0u);
    // The successful wait for all used up both signals.
    EXPECT_EQ(WaitForMultipleObjects(2, both, 0, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    int bogus = 0;
    HANDLE bad[] = {a, &bogus};
    EXPECT_EQ(WaitForMultipleObjects(2, bad, 0, 0), static_cast<DWORD>(WAIT_FAILED));
    CloseHandle(a);
    CloseHandle(b);
}

TEST(Handles, NamedEventWorksAcrossFork) {
    qivtest::TempDir dir;
    share_folder(dir);
    // Created before the fork and kept open by the parent, so the name exists when the child opens
    // it.
    HANDLE e = CreateEvent(nullptr, 0, 0, "across");
    ASSERT_NE(e, INVALID_HANDLE_VALUE);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        HANDLE c = OpenEvent(0, 0, "across");
        _exit(c != INVALID_HANDLE_VALUE && SetEvent(c) ? 0 : 1);
    }
    // The child's result is checked first. If it could not set the event, the test stops here and
    // never enters the endless wait below.
    ASSERT_EQ(wait_child(pid), 0);
    EXPECT_EQ(WaitForSingleObject(e, INFINITE), 0u);
    EXPECT_EQ(OpenEvent(0, 0, "missing"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    CloseHandle(e);
}

TEST(Handles, AbandonedNamedObjectStartsAfresh) {
    qivtest::TempDir dir;
    share_folder(dir);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Manual and signalled, the opposite of what the parent asks for later, so any state left
        // over would show.
        HANDLE e = CreateEvent(nullptr, 1, 1, "stale");
        char c = e != INVALID_HANDLE_VALUE ? 1 : 0;
        ssize_t n = write(ready[1], &c, 1);
        (void)n;
        // Keeps the child alive with the event open until the parent kills it.
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 1);
    // SIGKILL cannot be caught, so the child has no chance to clean up its named event. Waiting
    // for it afterwards makes sure that it is gone before the name is used again.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    HANDLE e = CreateEvent(nullptr, 0, 0, "stale");
    ASSERT_NE(e, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), 0u);  // treated as new
    // The dead child's event was signalled; a timeout shows that its state was not taken over.
    EXPECT_EQ(WaitForSingleObject(e, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(e);
}

TEST(Handles, SharedFolderMustBePrivate) {
    qivtest::TempDir dir;
    share_folder(dir);
    std::string open_dir = dir.file("open");
    ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
    // The mode passed to mkdir is reduced by the umask, so the wide permissions need a separate
    // chmod.
    chmod(open_dir.c_str(), 0777);
    EXPECT_EQ(compat_set_shared_directory(open_dir.c_str()), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    std::string foreign = dir.file("foreign");
    ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
    // Giving a folder to another user takes root rights, so this part runs only for root.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_EQ(compat_set_shared_directory(foreign.c_str()), 0);
    }
    std::string link = dir.file("link");
    ASSERT_EQ(symlink(dir.path().c_str(), link.c_str()), 0);
    // The link is refused even though it points to the folder already in use. After all these
    // refusals the earlier setting must still stand.
    EXPECT_EQ(compat_set_shared_directory(link.c_str()), 0);
    EXPECT_STREQ(compat_shared_directory(), (dir.path() + "/").c_str());
}

TEST(Handles, LastErrorAndSlots) {
    SetLastError(1234);
    EXPECT_EQ(GetLastError(), 1234u);
    DWORD slot = TlsAlloc();
    EXPECT_EQ(TlsGetValue(slot), 0u);
    EXPECT_EQ(TlsSetValue(slot, 9), 1);
    EXPECT_EQ(TlsGetValue(slot), 9u);
    EXPECT_EQ(TlsSetValue(slot + 1000, 9), 0);
    // The failed slot call leaves the last error as it was set at the start.
    EXPECT_EQ(GetLastError(), 1234u);
    volatile LONG v = 5;
    // Increment and decrement return the new value, the exchanges the old one: 5 goes to 6, then
    // to 10 (returning 6), then to 1 (returning 10), then to 0.
    EXPECT_EQ(InterlockedIncrement(&v), 6);
    EXPECT_EQ(InterlockedExchangeAdd(&v, 4), 6);
    EXPECT_EQ(InterlockedExchange(&v, 1), 10);
    EXPECT_EQ(InterlockedDecrement(&v), 0);
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
}

// Descriptors beyond what a select set can hold: every descriptor below 1100
// is taken first, so that the events' socket pairs land above it.
TEST(Handles, WaitsOnDescriptorsAboveSelectLimit) {
    qivtest::TempDir dir;
    share_folder(dir);
    // A select set on Linux holds descriptors up to 1023, so 1100 is clearly beyond it.
    constexpr int kHigh = 1100;
    struct rlimit rl {};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < kHigh + 100) {
        rl.rlim_cur = rl.rlim_max < kHigh + 100 ? rl.rlim_max : kHigh + 100;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur < kHigh + 100) GTEST_SKIP() << "too few descriptors allowed";
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    std::vector<int> fillers{null_fd};
    for (;;) {
        // dup hands out the lowest free number, so by the time it reaches 1100 no lower one is
        // left for the events.
        int fd = dup(null_fd);
        ASSERT_GE(fd, 0);
        fillers.push_back(fd);
        if (fd >= kHigh) break;
    }
    HANDLE a = CreateEvent(nullptr, 0, 0, nullptr);
    HANDLE b = CreateEvent(nullptr, 0, 0, nullptr);
    // The fillers have done their work; the events keep the high numbers they were given.
    for (int fd : fillers) close(fd);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    HANDLE both[] = {a, b};
    EXPECT_EQ(WaitForSingleObject(a, 20), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForMultipleObjects(2, both, 1, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_EQ(SetEvent(b), 1);
    // The endless wait returns at once because b is already set, and 1 is b's index.
    EXPECT_EQ(WaitForMultipleObjects(2, both, 0, INFINITE), 1u);
    ASSERT_EQ(SetEvent(a), 1);
    ASSERT_EQ(SetEvent(b), 1);
    EXPECT_EQ(WaitForMultipleObjects(2, both, 1, INFINITE), 0u);
    // Waiting for all used up both signals, above the limit just as below it.
    EXPECT_EQ(WaitForMultipleObjects(2, both, 0, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(a);
    CloseHandle(b);
}
