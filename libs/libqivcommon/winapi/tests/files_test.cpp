/*
 * Tests the file calls and file mappings against a real temporary folder, checking results
 * directly through the file system where that matters. The file tests cover opening modes,
 * attributes, searches and the last error that goes with each outcome. The mapping tests cover
 * named mappings, which are backed by a "libcompat_" file in the shared folder, and views of
 * ordinary files. One test forks, and two pipes keep parent and child in step.
 */
#include "winapi/files.h"

#include "winapi_test_util.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstring>

#include <set>

TEST(Files, CreateDispositionsAndLastErrors) {
    qivtest::TempDir dir;
    share_folder(dir);
    std::string p = dir.file("a.txt");
    HANDLE h = CreateFile(p.c_str(), GENERIC_READ_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), 0u);
    DWORD n = 0;
    EXPECT_EQ(WriteFile(h, "hello", 5, &n, nullptr), 1);
    EXPECT_EQ(n, 5u);
    // From position 1 four bytes remain. Asking for eight still succeeds, and n tells how many
    // arrived.
    EXPECT_EQ(SetFilePointer(h, 1, nullptr, FILE_BEGIN), 1u);
    char buf[8] = {};
    EXPECT_EQ(ReadFile(h, buf, sizeof buf, &n, nullptr), 1);
    EXPECT_EQ(std::string(buf, n), "ello");
    EXPECT_EQ(GetFileSize(h, nullptr), 5u);
    EXPECT_EQ(FlushFileBuffers(h), 1);
    // A non-null last argument asks for overlapped reading, which is refused even on a good
    // handle.
    EXPECT_EQ(ReadFile(h, buf, 1, &n, buf), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    CloseHandle(h);

    EXPECT_EQ(CreateFile(p.c_str(), GENERIC_READ, 0, nullptr, CREATE_NEW, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    // Opening an existing file this way succeeds and still sets a last error. Success must be
    // judged by the handle, not by the error.
    h = CreateFile(p.c_str(), GENERIC_READ, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    CloseHandle(h);

    // A directory can be opened only with FILE_FLAG_BACKUP_SEMANTICS, as the next call shows.
    EXPECT_EQ(CreateFile(dir.path().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    h = CreateFile(dir.path().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(CreateFile(dir.file("missing").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    std::string q = dir.file("b.txt");
    // The last argument, 1, forbids overwriting: the first copy creates the target and the same
    // call then fails because it exists.
    EXPECT_EQ(CopyFile(p.c_str(), q.c_str(), 1), 1);
    EXPECT_EQ(CopyFile(p.c_str(), q.c_str(), 1), 0);
    EXPECT_EQ(MoveFile(q.c_str(), dir.file("c.txt").c_str()), 1);
    EXPECT_EQ(DeleteFile(dir.file("c.txt").c_str()), 1);
    EXPECT_EQ(DeleteFile(dir.file("c.txt").c_str()), 0);
}

TEST(Files, AttributesAndSearches) {
    qivtest::TempDir dir;
    share_folder(dir);
    // The names below are relative, and so is the later search for "ro.*", which has no folder
    // part.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    int fd = open(".hidden", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    close(fd);
    fd = open("ro.dat", O_CREAT | O_WRONLY | O_CLOEXEC, 0400);
    close(fd);
    mkdir("sub", 0700);
    // The values are sums of attribute bits: 0x82 is normal (0x80) plus hidden (0x02) for the
    // leading dot, 0x1 is read-only without the normal bit, and 0x90 is directory (0x10) plus
    // normal.
    EXPECT_EQ(GetFileAttributes(".hidden"), 0x82u);
    EXPECT_EQ(GetFileAttributes("ro.dat"), 0x1u);
    EXPECT_EQ(GetFileAttributes("sub"), 0x90u);
    EXPECT_EQ(GetFileAttributes("nothing"), static_cast<DWORD>(INVALID_FILE_ATTRIBUTES));

    WIN32_FIND_DATA data;
    EXPECT_EQ(FindFirstFile((dir.path() + "/*.none").c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    HANDLE s = FindFirstFile((dir.path() + "/*").c_str(), &data);
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    std::set<std::string> names;
    // FindFirstFile has already filled in the first match, so it must be stored before
    // FindNextFile overwrites it.
    do {
        names.insert(data.cFileName);
    } while (FindNextFile(s, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_EQ(FindClose(s), 1);
    EXPECT_TRUE(names.count("ro.dat"));
    EXPECT_TRUE(names.count("sub"));
    s = FindFirstFile("ro.*", &data);
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    EXPECT_STREQ(data.cFileName, "ro.dat");
    EXPECT_EQ(data.dwFileAttributes, 0x1u);
    FindClose(s);

    char name[4096];
    // The call only makes up a name: the result starts with the folder and prefix, and no file is
    // created.
    ASSERT_EQ(GetTempFileName(dir.path().c_str(), "qiv", 0, name), 1u);
    EXPECT_EQ(std::string(name).rfind(dir.path() + "/qiv", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(name));
    // Leaves the temporary folder, so that the process does not keep it as its working directory.
    ASSERT_EQ(chdir("/"), 0);
}

TEST(Mappings, NamedMappingIsSharedAcrossForkAndGoesWithItsLastUser) {
    qivtest::TempDir dir;
    share_folder(dir);
    DWORD page = 0;
    GetPageSize(&page);
    HANDLE m =
        CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4 * page, "table");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    // The parent writes in the first page and the child in the second, so each side can check the
    // other's text.
    auto* v = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 4 * page));
    ASSERT_NE(v, nullptr);
    std::strcpy(v, "parent");
    int to_parent[2], to_child[2];
    ASSERT_EQ(pipe(to_parent), 0);
    ASSERT_EQ(pipe(to_child), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child opens the mapping by name instead of using the inherited view.
        // ERROR_ALREADY_EXISTS is its proof that it joined the parent's mapping and did not make a
        // new one.
        HANDLE c =
            CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4 * page, "table");
        int rc = 0;
        if (!c || GetLastError() != ERROR_ALREADY_EXISTS) rc = 1;
        auto* cv =
            c ? static_cast<char*>(MapViewOfFile(c, FILE_MAP_ALL_ACCESS, 0, 0, 4 * page)) : nullptr;
        // The first failure is kept: 1 means the mapping was not joined, 2 that the parent's text
        // was not seen.
        if (!cv || std::strcmp(cv, "parent") != 0) rc = rc ? rc : 2;
        if (cv) std::strcpy(cv + page, "child");
        char b = static_cast<char>(rc);
        ssize_t n = write(to_parent[1], &b, 1);
        n = read(to_child[0], &b, 1);  // keep the mapping until the parent has looked
        (void)n;
        if (cv) UnmapViewOfFile(cv);
        if (c) CloseHandle(c);
        // Ends the child without running the destructors and exit handlers it copied from the
        // parent.
        _exit(rc);
    }
    // 9 is none of the child's codes, so a byte that never arrived cannot pass for success.
    char b = 9;
    ASSERT_EQ(read(to_parent[0], &b, 1), 1);
    EXPECT_EQ(b, 0);
    EXPECT_STREQ(v + page, "child");
    // The parent closes first: the child still uses the shared file.
    EXPECT_EQ(UnmapViewOfFile(v), 1);
    EXPECT_EQ(CloseHandle(m), 1);
    EXPECT_TRUE(std::filesystem::exists(dir.file("libcompat_table")));
    // Any byte will do; it releases the child from its read so that it can unmap and close.
    ASSERT_EQ(write(to_child[1], &b, 1), 1);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child was the last user, so the backing file went with its close. Opening the name now
    // fails, as opening does not create.
    EXPECT_FALSE(std::filesystem::exists(dir.file("libcompat_table")));
    EXPECT_EQ(OpenFileMapping(FILE_MAP_ALL_ACCESS, 0, "table"), nullptr);
    for (int fdn : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) close(fdn);
}

TEST(Mappings, AbandonedSharedFileIsReplaced) {
    qivtest::TempDir dir;
    share_folder(dir);
    std::string stale = dir.file("libcompat_old");
    int fd = open(stale.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_EQ(write(fd, "garbage", 7), 7);
    close(fd);
    // Nobody uses the hand-made file, so opening it is refused, and the leftover is removed as
    // well.
    EXPECT_EQ(OpenFileMapping(FILE_MAP_ALL_ACCESS, 0, "old"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(stale));
    // The file is planted again because the open above deleted it; this time the creating call has
    // to deal with it.
    fd = open(stale.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_EQ(write(fd, "garbage", 7), 7);
    close(fd);
    DWORD page = 0;
    GetPageSize(&page);
    HANDLE m = CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, page, "old");
    ASSERT_NE(m, nullptr);
    // Zero and not ERROR_ALREADY_EXISTS: the leftover counts as absent. The zero byte read below
    // shows that "garbage" did not survive.
    EXPECT_EQ(GetLastError(), 0u);
    auto* v = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v[0], 0);
    UnmapViewOfFile(v);
    CloseHandle(m);
}

TEST(Mappings, ViewsOfAFileAndTheirRegistry) {
    qivtest::TempDir dir;
    share_folder(dir);
    DWORD page = 0;
    GetPageSize(&page);
    std::string p = dir.file("data");
    HANDLE f = CreateFile(p.c_str(), GENERIC_READ_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    // The file is empty at this point; mapping two pages of it extends it to that size.
    HANDLE m = CreateFileMapping(f, nullptr, PAGE_READWRITE, 0, 2 * page, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetFileSize(f, nullptr), 2 * page);
    // A size of 0 maps everything, which is why writing to the second page is possible.
    auto* whole = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(whole, nullptr);
    whole[page] = 'X';
    EXPECT_EQ(FlushViewOfFile(whole, 0), 1);
    auto* second = static_cast<char*>(MapViewOfFile(m, FILE_MAP_READ, 0, 1, page));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second[0], 'X');  // offset 1 is rounded up to the next page
    EXPECT_EQ(UnmapViewOfFile(second), 1);
    // A view leaves the registry when it is unmapped, so a second attempt answers 0. An address
    // that was never a view, like the local variable below, is turned down in the same way.
    EXPECT_EQ(UnmapViewOfFile(second), 0);
    char local = 0;
    EXPECT_EQ(UnmapViewOfFile(&local), 0);
    EXPECT_EQ(FlushViewOfFile(&local, 1), 0);
    EXPECT_EQ(UnmapViewOfFile(whole), 1);
    CloseHandle(m);
    // A read-only mapping cannot extend the file.
    EXPECT_EQ(CreateFileMapping(f, nullptr, PAGE_READONLY, 0, 8 * page, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), 0xFFFFFFFFu);
    CloseHandle(f);
    // With neither a file nor a name there is nothing to back the mapping, so none is made.
    EXPECT_EQ(CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, page, nullptr),
              nullptr);
}
