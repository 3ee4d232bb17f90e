/*
 * Tests heaps, library loading, data-file resources, the time and identifier functions and some
 * file information calls. The library test needs the helper library named by QIV_TEST_DLL, whose
 * refusal to load is switched through an environment variable. The others make their own input,
 * with files placed in a temporary folder that is also handed to share_folder. Steps within a test
 * build on each other, so their order matters.
 */
#include "winapi/heaps.h"
#include "winapi/library.h"
#include "winapi/system.h"

#include "winapi_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>

TEST(Heaps, BlocksAreZeroedResizedAndFreedWithTheirHeap) {
    HANDLE heap = HeapCreate(0);
    ASSERT_NE(heap, INVALID_HANDLE_VALUE);
    // Three blocks are made so that the later calls can remove both ends of the heap's list and
    // leave the middle one in place.
    auto* a = static_cast<unsigned char*>(HeapAlloc(heap, 0, 16));
    auto* b = static_cast<unsigned char*>(HeapAlloc(heap, 0, 32));
    auto* c = static_cast<unsigned char*>(HeapAlloc(heap, 0, 8));
    ASSERT_TRUE(a && b && c);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(b[i], 0);
    // The pattern separates old bytes from new after the resize: byte 31 must still be 0xAB, while
    // byte 32, the first one added, must be 0.
    std::memset(b, 0xAB, 32);
    EXPECT_EQ(HeapSize(heap, 0, b), 32u);
    b = static_cast<unsigned char*>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, b, 4096));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b[31], 0xAB);
    EXPECT_EQ(b[32], 0);
    EXPECT_EQ(b[4095], 0);
    EXPECT_EQ(HeapSize(heap, 0, b), 4096u);
    EXPECT_EQ(HeapFree(heap, 0, c), 1);  // the head of the list
    EXPECT_EQ(HeapFree(heap, 0, a), 1);  // the tail
    // The remaining block goes with the heap (the leak checker would see it otherwise).
    EXPECT_EQ(HeapDestroy(heap), 1);
    void* p = HeapAlloc(GetProcessHeap(), 0, 10);
    EXPECT_NE(p, nullptr);
    HeapFree(GetProcessHeap(), 0, p);
}

TEST(Library, LoadsCallsDllMainAndFinds) {
    // With this variable set the load is refused, as the end of the test shows, so a value
    // inherited from the environment has to go first.
    unsetenv("QIV_TEST_DLL_REFUSE");
    HANDLE lib = LoadLibrary(QIV_TEST_DLL);
    ASSERT_NE(lib, nullptr);
    auto* events = static_cast<int*>(GetProcAddress(lib, "qiv_test_dll_events"));
    ASSERT_NE(events, nullptr);
    EXPECT_EQ(*events, 2);  // attached once
    auto answer = reinterpret_cast<int (*)()>(GetProcAddress(lib, "qiv_test_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(GetProcAddress(lib, "no_such_symbol"), nullptr);
    char name[4096];
    // The returned length leaves out the terminator, hence the match with strlen.
    EXPECT_EQ(GetModuleFileName(lib, name, sizeof name), std::strlen(QIV_TEST_DLL));
    EXPECT_STREQ(name, QIV_TEST_DLL);
    EXPECT_EQ(FreeLibrary(lib), 0);
    EXPECT_EQ(LoadLibrary("/nonexistent/lib.so"), nullptr);
    // 7 is neither 0 nor LOAD_LIBRARY_AS_DATAFILE, so it is refused although it contains that bit.
    EXPECT_EQ(LoadLibraryEx(QIV_TEST_DLL, nullptr, 7), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    setenv("QIV_TEST_DLL_REFUSE", "1", 1);
    EXPECT_EQ(LoadLibrary(QIV_TEST_DLL), nullptr);
    unsetenv("QIV_TEST_DLL_REFUSE");
}

TEST(Library, DataFileResources) {
    qivtest::TempDir dir;
    share_folder(dir);
    std::string meta = dir.file("bases.meta");
    int fd = open(meta.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_EQ(write(fd, "resource!", 9), 9);
    close(fd);
    // No bases.dll exists here. Loading as a data file only stores the path, and the extension is
    // replaced when the resource is looked up.
    HANDLE data = LoadLibraryEx(dir.file("bases.dll").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(data, nullptr);
    // The type is checked before the file is opened, so the error is about the type.
    EXPECT_EQ(FindResource(data, "x", 3), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    ASSERT_EQ(FindResource(data, "x", kResourceTypeData), data);
    // FindResource has only opened the file; there is nothing to lock until LoadResource has read
    // it.
    EXPECT_EQ(LockResource(data), nullptr);
    ASSERT_EQ(LoadResource(data), data);
    EXPECT_EQ(SizeofResource(data), 9u);
    EXPECT_EQ(std::memcmp(LockResource(data), "resource!", 9), 0);
    EXPECT_EQ(FreeResource(data), 1);
    EXPECT_EQ(FreeLibrary(data), 0);
}

TEST(System, GuidsTimesAndFileInformation) {
    std::uint8_t g[16];
    ASSERT_EQ(GuidFromString("7FC28940-9D31-11D0-9B27-00A0C91E9C7C", g), 0u);
    const std::uint8_t expected[16] = {0x40, 0x89, 0xC2, 0x7F, 0x31, 0x9D, 0xD0, 0x11,
                                       0x9B, 0x27, 0x00, 0xA0, 0xC9, 0x1E, 0x9C, 0x7C};
    EXPECT_EQ(std::memcmp(g, expected, 16), 0);
    // One digit short: 35 characters fail the length check.
    EXPECT_EQ(GuidFromString("7FC28940-9D31-11D0-9B27-00A0C91E9C7", g), kGuidBadText);
    // The length is right, but the plus sign stops the parse after the first field.
    EXPECT_EQ(GuidFromString("7FC28940+9D31-11D0-9B27-00A0C91E9C7C", g), kGuidBadText);
    // The failed parses returned before writing, so g still holds the first identifier and the
    // zeros below must come from this call.
    EXPECT_EQ(GuidFromString("", g), 0u);
    for (std::uint8_t x : g) EXPECT_EQ(x, 0);

    SYSTEMTIME t{};
    // 1700000000 seconds is 2023-11-14 22:13:20 UTC.
    ASSERT_EQ(FileTimeToSystemTime(CompatTime{1700000000} * 10000, &t), 1);
    EXPECT_EQ(t.wYear, 2023);
    EXPECT_EQ(t.wMonth, 11);
    EXPECT_EQ(t.wDay, 14);
    EXPECT_EQ(t.wHour, 22);
    EXPECT_EQ(t.wMinute, 13);
    EXPECT_EQ(GetSystemTime(&t), t.wSecond);
    // The record held 2023 before, so this also shows that it was filled anew.
    EXPECT_GE(t.wYear, 2024);

    qivtest::TempDir dir;
    share_folder(dir);
    std::string p = dir.file("f");
    HANDLE h = CreateFile(p.c_str(), GENERIC_READ_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    WriteFile(h, "12345", 5, &n, nullptr);
    // Five bytes are written, then the file is cut at position 2, which gives the size of 2 below.
    SetFilePointer(h, 2, nullptr, FILE_BEGIN);
    EXPECT_EQ(SetEndOfFile(h), 1);
    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_EQ(GetFileInformationByHandle(h, &info), 1);
    EXPECT_EQ(info.nFileSizeLow, 2u);
    EXPECT_EQ(info.nNumberOfLinks, 1u);
    CompatTime c = 0, a = 0, w = 0;
    ASSERT_EQ(GetFileTime(h, &c, &a, &w), 1);
    struct stat st {};
    stat(p.c_str(), &st);
    // File times use the same scale that FileTimeToSystemTime divides by: whole seconds times
    // 10000.
    EXPECT_EQ(w, static_cast<CompatTime>(st.st_mtime) * 10000);
    CloseHandle(h);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_EQ(GetFileAttributesEx(p.c_str(), 0, &data), 1);
    EXPECT_EQ(data.dwFileAttributes, 0x80u);
    EXPECT_EQ(SetFileAttributes(p.c_str(), FILE_ATTRIBUTE_READONLY), 1);
    stat(p.c_str(), &st);
    // Read-only leaves just the owner's read bit; the normal attribute below gives the owner's
    // write bit back.
    EXPECT_EQ(st.st_mode & 0777, 0400u);
    EXPECT_EQ(SetFileAttributes(p.c_str(), FILE_ATTRIBUTE_NORMAL), 1);
    stat(p.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    char cwd[4096];
    EXPECT_GT(GetCurrentDirectory(sizeof cwd, cwd), 0u);
}
