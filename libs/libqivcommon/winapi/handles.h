// Windows-style compatibility layer: integer handles, a last-error value and
// synchronisation objects (mutexes, events, semaphores) that processes share
// by name, with waits on several of them.
//
// The layer is procedural: every operation answers a result (0, -1, null, or
// 258 for a time-out) and a Win32-style last-error code, and never throws.
// It keeps process-wide state without thread locks: use it from one thread.
// Named objects are coordinated between processes through FIFOs and files in
// the layer's shared folder (see compat_shared_directory) and flock/fcntl
// locks; they work across fork once each process opens them by name.
#ifndef QIV_WINAPI_HANDLES_H
#define QIV_WINAPI_HANDLES_H

#include <cstdint>

using HANDLE = void*;
using DWORD = std::uint32_t;
using BOOL = int;
using LONG = std::int32_t;

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))

// Win32 values of the last-error codes the layer uses.
enum : DWORD {
    ERROR_SUCCESS = 0,
    ERROR_FILE_NOT_FOUND = 2,
    ERROR_TOO_MANY_OPEN_FILES = 4,
    ERROR_ACCESS_DENIED = 5,
    ERROR_INVALID_HANDLE = 6,
    ERROR_NOT_ENOUGH_MEMORY = 8,
    ERROR_NO_MORE_FILES = 18,
    ERROR_NOT_SUPPORTED = 50,
    ERROR_FILE_EXISTS = 80,
    ERROR_DISK_FULL = 112,
    ERROR_ALREADY_EXISTS = 183,
};

enum : DWORD {
    WAIT_OBJECT_0 = 0,
    WAIT_TIMEOUT = 258,
    WAIT_FAILED = 0xFFFFFFFF,
    INFINITE = 0xFFFFFFFF,
};

// Number of handle slots of a process.
constexpr int kCompatHandleSlots = 1000;

// Raises the initialisation count; the first call sets the layer up (handle
// table, process heap, start time, temporary folder). Returns the new count.
// Every operation initialises the layer on first use, so calling this is
// only needed to pair it with compat_done.
int compat_init();
// Lowers the count; when it reaches 0 every open handle is destroyed.
// Returns the new count.
int compat_done();

// The folder of temporary files with a trailing "/": "TMP", else "TEMP"
// when set to a readable and writable folder, else "/tmp/".
const char* compat_temp_directory();

// The folder (with a trailing "/") that holds the FIFOs of named objects and
// the shared files of named mappings. It is private to the effective user:
// by default TempDirectory + "qivcompat-<euid>/", created with mode 0700 when
// missing; it must be a real folder (not a link) owned by the effective user
// and closed to group and others, else named objects fail with last error 5.
const char* compat_shared_directory();
// Chooses another shared folder (e.g. a test's private folder). The folder
// must exist, be owned by the effective user and be closed to group and
// others. Returns 1, or 0 with last error 5 (or 2) when refused.
BOOL compat_set_shared_directory(const char* path);

DWORD GetLastError();
void SetLastError(DWORD code);
// Maps errno to the layer's codes and stores it.
void set_last_error_from_errno(int err);

DWORD TlsAlloc();
DWORD TlsGetValue(DWORD index);
BOOL TlsSetValue(DWORD index, DWORD value);

// Drops one reference; the last one destroys the object. 1, or 0 with last
// error 6 for an invalid handle.
BOOL CloseHandle(HANDLE h);
// 1 for a valid handle, else last error 6 and 0.
BOOL CheckHandle(HANDLE h);

HANDLE CreateMutex(void* attributes, BOOL initially_owned, const char* name);
HANDLE OpenMutex(DWORD access, BOOL inherit, const char* name);
BOOL ReleaseMutex(HANDLE h);
HANDLE CreateEvent(void* attributes, BOOL manual_reset, BOOL initial_state, const char* name);
HANDLE OpenEvent(DWORD access, BOOL inherit, const char* name);
BOOL SetEvent(HANDLE h);
BOOL ResetEvent(HANDLE h);
BOOL PulseEvent(HANDLE h);
HANDLE CreateSemaphore(void* attributes, LONG initial_count, LONG maximum_count, const char* name);
HANDLE OpenSemaphore(DWORD access, BOOL inherit, const char* name);
// Always answers 0 (as the layer always has); the previous count is stored.
BOOL ReleaseSemaphore(HANDLE h, LONG release_count, LONG* previous_count);

// Index of the object taken, 258 on time-out, -1 (WAIT_FAILED) on failure.
DWORD WaitForAnyObjects(DWORD count, const HANDLE* handles, DWORD timeout_ms);
// 0 when every object was taken at once, 258 on time-out, -1 on failure.
DWORD WaitForAllObjects(DWORD count, const HANDLE* handles, DWORD timeout_ms);
DWORD WaitForSingleObject(HANDLE h, DWORD timeout_ms);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD timeout_ms);

DWORD GetTickCount();
LONG InterlockedIncrement(volatile LONG* p);
LONG InterlockedDecrement(volatile LONG* p);
LONG InterlockedExchange(volatile LONG* p, LONG value);
LONG InterlockedExchangeAdd(volatile LONG* p, LONG addend);
DWORD GetCurrentProcessId();

#endif
