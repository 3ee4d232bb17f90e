/*
 * Puts shared objects and data files behind one kind of handle, the address of a heap-allocated
 * LibraryRecord. A library goes through dlopen and its DllMain and then answers symbol lookups,
 * while a data file opens nothing on load and just keeps its path with the extension cut off.
 * Resources need a fixed order of calls: FindResource opens the descriptor, LoadResource reads the
 * file into memory, LockResource hands out that memory. FreeLibrary releases what the record holds
 * and deletes it, so the handle and the locked pointers end there.
 */
#include "winapi/library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <new>
#include <string>

namespace {

constexpr const char* kDllMain = "DllMain";
constexpr const char* kResourceSuffix = ".meta";
constexpr std::size_t kPathBytes = 4095;
const char kApplicationName[] = "";

enum Kind : unsigned char { kLibrary = 1, kDataFile = 2 };

// The kind decides which fields are in use: library for kLibrary; fd, data and data_size for
// kDataFile. There is no destructor, so a plain delete releases none of them.
struct LibraryRecord {
    char path[kPathBytes + 1] = {};
    Kind kind = kLibrary;
    void* library = nullptr;
    int fd = -1;
    unsigned char* data = nullptr;
    std::size_t data_size = 0;
};

// Null and -1 both mean "no record". Another value is taken as the address of a live record, so it
// must come from a load function and not have been freed.
LibraryRecord* record_of(HANDLE h) {
    return h && h != INVALID_HANDLE_VALUE ? static_cast<LibraryRecord*>(h) : nullptr;
}

// A longer path is cut to 4095 bytes and still terminated.
void store_path(LibraryRecord* r, const char* path) {
    std::snprintf(r->path, sizeof r->path, "%s", path ? path : kApplicationName);
}

}  // namespace

HANDLE LoadLibrary(const char* path) {
    SetLastError(0);
    auto* r = new (std::nothrow) LibraryRecord;
    if (!r) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    r->library = dlopen(path, RTLD_LAZY);
    if (!r->library) {
        set_last_error_from_errno(errno);
        const char* msg = dlerror();
        std::fprintf(stderr, "%s\n", msg ? msg : "");
        delete r;
        return nullptr;
    }
    store_path(r, path);
    r->kind = kLibrary;
    // DllMain is optional. The record is complete by now, so the entry can already use its handle
    // for symbol or path lookups.
    if (auto entry = reinterpret_cast<DllMainFunction>(dlsym(r->library, kDllMain))) {
        // A refused load is undone without the unload call.
        if (entry(r, 1, nullptr) == 0) {
            dlclose(r->library);
            delete r;
            return nullptr;
        }
    }
    return r;
}

HANDLE LoadDataFile(const char* path) {
    SetLastError(0);
    auto* r = new (std::nothrow) LibraryRecord;
    if (!r) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    store_path(r, path);
    // The cut is at the last dot: "bases.dll" is kept as "bases", from which FindResource builds
    // "bases.meta". A path without a dot stays whole.
    if (char* dot = std::strrchr(r->path, '.')) *dot = '\0';
    r->kind = kDataFile;
    return r;
}

HANDLE LoadLibraryEx(const char* path, HANDLE, DWORD flags) {
    // The flags are compared as a whole value, not bit by bit, so 0x2 combined with another bit is
    // refused.
    if (flags == 0) return LoadLibrary(path);
    if (flags == LOAD_LIBRARY_AS_DATAFILE) return LoadDataFile(path);
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
}

void* GetProcAddress(HANDLE library, const char* name) {
    SetLastError(0);
    LibraryRecord* r = record_of(library);
    // A data file has no library and stops here; on Linux dlsym with a null handle would search
    // the global scope instead.
    if (!r || !r->library) return nullptr;
    return dlsym(r->library, name);
}

BOOL FreeLibrary(HANDLE library) {
    SetLastError(0);
    LibraryRecord* r = record_of(library);
    if (!r) return 0;
    if (r->kind == kLibrary && r->library) {
        // The unload call must come before dlclose, since the entry's code lives in the library.
        if (auto entry = reinterpret_cast<DllMainFunction>(dlsym(r->library, kDllMain)))
            entry(r, 0, nullptr);
        dlclose(r->library);
    } else if (r->kind == kDataFile) {
        // The descriptor is open only if FindResource succeeded at some time.
        if (r->fd >= 0) close(r->fd);
        std::free(r->data);
    }
    delete r;
    return 0;
}

DWORD GetModuleFileName(HANDLE library, char* buffer, DWORD size) {
    SetLastError(0);
    if (!buffer || size == 0) return 0;
    const char* src = kApplicationName;
    if (LibraryRecord* r = record_of(library)) src = r->path;
    std::size_t n = std::strlen(src);
    // Leaves room for the terminator: a 9-character path with size 5 gives 4 characters and
    // returns 4.
    if (n >= size) n = size - 1;
    std::memcpy(buffer, src, n);
    buffer[n] = '\0';
    return static_cast<DWORD>(n);
}

HANDLE FindResource(HANDLE module, const char*, DWORD type) {
    SetLastError(0);
    if (type != kResourceTypeData) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    LibraryRecord* r = record_of(module);
    if (!r || r->kind != kDataFile) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    // A descriptor from an earlier call is reused, and stays open until FreeLibrary.
    if (r->fd < 0) {
        std::string meta = std::string(r->path) + kResourceSuffix;
        r->fd = open(meta.c_str(), O_RDONLY | O_CLOEXEC);
        if (r->fd < 0) {
            set_last_error_from_errno(errno);
            return nullptr;
        }
    }
    return r;
}

HANDLE LoadResource(HANDLE module) {
    SetLastError(0);
    LibraryRecord* r = record_of(module);
    if (!r || r->kind != kDataFile || r->fd < 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    struct stat st {};
    if (fstat(r->fd, &st) != 0) {
        set_last_error_from_errno(errno);
        return nullptr;
    }
    if (st.st_size <= 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    // The old block goes first, so a repeated load ends pointers from LockResource, and a load
    // that fails from here on leaves no data behind.
    std::free(r->data);
    r->data = nullptr;
    r->data_size = 0;
    auto size = static_cast<std::size_t>(st.st_size);
    auto* data = static_cast<unsigned char*>(std::calloc(1, size));
    if (!data) {
        set_last_error_from_errno(ENOMEM);
        return nullptr;
    }
    std::size_t done = 0;
    while (done < size) {
        // Reading by position keeps each load starting at byte 0 whatever happened before. Short
        // reads add up; a file that ends early fails the load as a whole.
        ssize_t n = pread(r->fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done < size) {
        std::free(data);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    r->data = data;
    r->data_size = size;
    return r;
}

DWORD SizeofResource(HANDLE module) {
    SetLastError(0);
    LibraryRecord* r = record_of(module);
    struct stat st {};
    if (!r || r->fd < 0 || fstat(r->fd, &st) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    return static_cast<DWORD>(st.st_size);
}

void* LockResource(HANDLE module) {
    SetLastError(0);
    LibraryRecord* r = record_of(module);
    if (!r || !r->data) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return r->data;
}

BOOL FreeResource(HANDLE module) {
    SetLastError(0);
    // Only the memory goes; the descriptor stays open, so LoadResource can read the file again.
    if (LibraryRecord* r = record_of(module)) {
        std::free(r->data);
        r->data = nullptr;
        r->data_size = 0;
    }
    return 1;
}
