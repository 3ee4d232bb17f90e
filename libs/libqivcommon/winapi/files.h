// Windows-style files, directory searches, temporary names and shared memory
// mappings on top of the handle table of "winapi/handles.h".
//
// Every operation first clears the last error and reports failures through
// its result and GetLastError(); nothing throws. A named mapping without a
// file is backed by the shared file compat_shared_directory() + "libcompat_"
// + name; every process that has it open holds a shared flock on it, and the
// last one to close it removes it. Same threading rules as the handle layer.
#ifndef QIV_WINAPI_FILES_H
#define QIV_WINAPI_FILES_H

#include "winapi/handles.h"

#include <cstdint>

// Access words.
enum : DWORD {
    GENERIC_READ = 0x80000000,
    GENERIC_WRITE = 0x40000000,
    GENERIC_READ_WRITE = 0xC0000000,
    FILE_SHARE_READ = 0x1,
};

// Dispositions.
enum : DWORD {
    CREATE_NEW = 1,
    CREATE_ALWAYS = 2,
    OPEN_EXISTING = 3,
    OPEN_ALWAYS = 4,
    TRUNCATE_EXISTING = 5,
};

enum : DWORD {
    FILE_ATTRIBUTE_READONLY = 0x1,
    FILE_ATTRIBUTE_HIDDEN = 0x2,
    FILE_ATTRIBUTE_DIRECTORY = 0x10,
    FILE_ATTRIBUTE_NORMAL = 0x80,
    FILE_FLAG_BACKUP_SEMANTICS = 0x2000000,
    INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF,
};

enum : DWORD { FILE_BEGIN = 0, FILE_CURRENT = 1, FILE_END = 2 };

// Mapping protections and view access words.
enum : DWORD {
    PAGE_READONLY = 0x2,
    PAGE_READWRITE = 0x4,
    PAGE_WRITECOPY = 0x8,
    FILE_MAP_COPY = 0x1,
    FILE_MAP_WRITE = 0x2,
    FILE_MAP_READ = 0x4,
    FILE_MAP_ALL_ACCESS = 0xF001F,
};

// Signed count of 100-microsecond units since 1970-01-01 UTC.
using CompatTime = std::int64_t;

struct WIN32_FIND_DATA {
    DWORD dwFileAttributes;
    CompatTime ftCreationTime;
    CompatTime ftLastAccessTime;
    CompatTime ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    char cFileName[4096];
};

struct WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    CompatTime ftCreationTime;
    CompatTime ftLastAccessTime;
    CompatTime ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
};

struct BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;  // always 0
    CompatTime ftCreationTime;
    CompatTime ftLastAccessTime;
    CompatTime ftLastWriteTime;
    DWORD dwVolumeSerialNumber;  // always 0
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;  // always 0
    DWORD nFileIndexLow;   // the handle's slot index
};

HANDLE CreateFile(const char* path, DWORD access, DWORD share, void* security, DWORD disposition,
                  DWORD flags_and_attributes, HANDLE template_file);
BOOL ReadFile(HANDLE h, void* buffer, DWORD size, DWORD* count, void* overlapped);
BOOL WriteFile(HANDLE h, const void* buffer, DWORD size, DWORD* count, void* overlapped);
DWORD SetFilePointer(HANDLE h, LONG low, LONG* high, DWORD method);
DWORD GetFileSize(HANDLE h, DWORD* high);
BOOL SetEndOfFile(HANDLE h);
BOOL CheckFileHandle(HANDLE h);
BOOL FlushFileBuffers(HANDLE h);
BOOL DeleteFile(const char* path);
BOOL MoveFile(const char* from, const char* to);
BOOL CopyFile(const char* from, const char* to, BOOL fail_if_exists);
DWORD GetFileAttributes(const char* path);
// Level 0 only; 1, or 0 on failure.
BOOL GetFileAttributesEx(const char* path, int level, WIN32_FILE_ATTRIBUTE_DATA* data);
// Makes a file read-only (mode 0400) or writable (mode 0600); 1, or 0.
BOOL SetFileAttributes(const char* path, DWORD attributes);
// Status change, access and modification times; all three pointers required.
BOOL GetFileTime(HANDLE h, CompatTime* creation, CompatTime* access, CompatTime* write);
BOOL GetFileInformationByHandle(HANDLE h, BY_HANDLE_FILE_INFORMATION* info);
// The working folder's length, or 0 with the error.
DWORD GetCurrentDirectory(DWORD size, char* buffer);

// Search handle of FindFirstFile; -1 (INVALID_HANDLE_VALUE) on failure.
HANDLE FindFirstFile(const char* pattern_path, WIN32_FIND_DATA* data);
BOOL FindNextFile(HANDLE search, WIN32_FIND_DATA* data);
BOOL FindClose(HANDLE search);

DWORD GetTempPath(DWORD size, char* buffer);
// Makes a free name in `folder` (the file is created exclusively and removed
// again). 1 with the name in buffer (at least 4096 bytes), else 0.
DWORD GetTempFileName(const char* folder, const char* prefix, DWORD unique, char* buffer);
void GetPageSize(DWORD* size);

// Mapping handle, or null. A named mapping that existed already sets last
// error 183.
HANDLE CreateFileMapping(HANDLE file, void* security, DWORD protection, DWORD max_size_high,
                         DWORD max_size_low, const char* name);
HANDLE OpenFileMapping(DWORD access, BOOL inherit, const char* name);
void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low,
                    std::size_t count);
BOOL FlushViewOfFile(const void* address, std::size_t count);
BOOL UnmapViewOfFile(const void* address);

#endif
