/*
 * Gives a host plain functions over the scanning kernel. The handle-less calls act on one
 * registered object, which engine_init creates and engine_done destroys; several of them just pass
 * it to the twin that takes a kernel. A file opened here enters the kernel's file table and is
 * known by its token from then on, until a local guard closes it and drops the token. A caller's
 * descriptor for one object is kept in separate globals, which do not depend on a kernel being
 * alive.
 */
#include "kernel/engine_api.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "files/monitor_device.h"
#include "kernel/cached_file.h"
#include "kernel/engine_callback.h"
#include "kernel/file_access.h"

namespace qivkernel {

EnginePage* OVU_PagePtr = nullptr;

namespace {

namespace po = page_offset;

// The kernel object of the handle-less entry points (engine_init,
// engine_scan_object, ...): they take no handle, so the object they act on is
// registered here, once per process. Everything inside the kernel is reached
// through the object itself; only these entry points read this pointer. The
// handle-based twins (c_base_work_*) do without it.
CBaseWork* g_instance = nullptr;

// Built on first use and returned by reference, so that set_trusted_probe_device can assign a new
// path to the same string.
std::string& probe_device() {
    static std::string path = qivio::monitor_device_path();
    return path;
}

constexpr uint32_t kResultCannotOpen = 0x10000;

// The guest address of a host pointer into the kernel's guest memory, or 0.
uint32_t guest_of(CBaseWork& k, const void* p) {
    return p == nullptr ? 0 : k.cpu().guest_addr(p);
}

// Splits the record's name into the page's full name, name and extension.
void split_name(CBaseWork& k, const ScanObject& object) {
    EnginePage& page = k.page();
    char* full = reinterpret_cast<char*>(page.at(po::kFullName));
    std::memcpy(full, object.name, po::kFullNameSize);
    // The fixed-size copy may bring no terminator along, and the searches below need one.
    full[po::kFullNameSize - 1] = '\0';
    const char* slash = std::strrchr(full, '/');
    const char* name = slash != nullptr ? slash + 1 : full;
    const char* dot = std::strrchr(name, '.');
    // Only the last dot of the last path component counts: /a.d/b.tar.gz gives the name b.tar.gz
    // and the extension .gz. Without a dot the extension points at the terminating zero, so it
    // reads as an empty string and not as a null pointer.
    const char* ext = dot != nullptr ? dot : name + std::strlen(name);
    // The page stores guest addresses, not host pointers: the page's own address plus the field
    // offset plus the index within the name, which is 5 for /a.d/b.tar.gz.
    page.set_u32(po::kName, k.page_address() + po::kFullName + static_cast<uint32_t>(name - full));
    page.set_u32(po::kExt, k.page_address() + po::kFullName + static_cast<uint32_t>(ext - full));
}

// The real path wins when the record has one; otherwise the name itself serves as the path, with
// its length bounded because the array may be full and unterminated.
std::string real_path_of(CBaseWork& k, const ScanObject& object) {
    if (object.real_path != 0) return k.cpu().read_cstring(object.real_path, 4096);
    return std::string(object.name, strnlen(object.name, kObjectNameSize));
}

}  // namespace

uint32_t engine_version() {
    return kEngineVersion;
}

CBaseWork* engine_instance() {
    return g_instance;
}

KernelData* bdata() {
    return g_instance != nullptr ? &g_instance->data() : nullptr;
}

CBaseWork* c_base_work_new() {
    CBaseWork* k = new (std::nothrow) CBaseWork();
    // A constructor that does not throw can report failure only through initialised(), so a
    // half-built object is deleted here and callers see null.
    if (k != nullptr && !k->initialised()) {
        delete k;
        return nullptr;
    }
    return k;
}

int c_base_work_free(CBaseWork* kernel) {
    if (kernel == nullptr) return 0;
    // The globals are compared first because the kernel passed in need not be the registered one;
    // if it is, they must not outlive it.
    if (OVU_PagePtr == &kernel->page()) OVU_PagePtr = nullptr;
    if (g_instance == kernel) g_instance = nullptr;
    delete kernel;
    return 1;
}

int engine_init() {
    // The old kernel goes before the new one is built, so a failed construction leaves none at
    // all.
    engine_done();
    CBaseWork* k = c_base_work_new();
    if (k == nullptr) return 0;
    g_instance = k;
    OVU_PagePtr = &k->page();
    return 1;
}

int engine_done() {
    CBaseWork* k = g_instance;
    // Unregistered before it is deleted, so a handle-less call made during the destruction finds
    // no kernel instead of a dying one.
    g_instance = nullptr;
    OVU_PagePtr = nullptr;
    if (k != nullptr) c_base_work_free(k);
    return 1;
}

int c_base_work_load_set(CBaseWork* kernel, const char* set_path) {
    return kernel == nullptr ? 0 : kernel->load_set(set_path);
}

int engine_load_bases(const char* set_path) {
    return c_base_work_load_set(g_instance, set_path);
}

uint32_t c_base_work_scan_object(CBaseWork* kernel, ScanObject* object) {
    if (kernel == nullptr || object == nullptr) return 0;
    return engine_process_object(*kernel, *object);
}

uint32_t engine_scan_object(ScanObject* object, qivio::FileHandle platform) {
    CBaseWork* k = g_instance;
    if (k == nullptr || object == nullptr) return 0;
    KernelData& d = k->data();
    // Cleared for each scan, so a stop requested during an earlier object does not end this one.
    d.stop = 0;
    d.last_archive_checksum = 0;
    if (platform == nullptr || platform == qivio::kInvalidHandle)
        return engine_process_object(*k, *object);
    CachedFile* wrapper = CachedFile::open(nullptr, qivio::kAccessRead, kShareAll, nullptr,
                                           qivio::kDispOpenExisting, 0, platform);
    if (wrapper == nullptr) {
        object->result |= kResultCannotOpen;
        return d.stop;
    }
    const uint32_t token = d.files.add(wrapper);
    object->handle = token;
    // Runs on a normal return and also when a callback's exception leaves the scan. Closing the
    // wrapper puts the caller's handle back at its old position and leaves it open.
    struct Close {
        KernelData& d;
        CachedFile* f;
        uint32_t token;
        ~Close() {
            CachedFile::close(f);
            d.files.remove(token);
        }
    } close{d, wrapper, token};
    return engine_process_object(*k, *object);
}

// Returns 1 only when the file cannot be opened. A 0 does not say that an entry matched; it also
// covers null arguments and running out of entries.
int c_base_work_find_entry(CBaseWork* kernel, ScanObject* object, uint8_t mask) {
    if (kernel == nullptr || object == nullptr) return 0;
    CBaseWork& k = *kernel;
    KernelData& d = k.data();
    EnginePage& page = k.page();
    page.clear();
    k.bind_page_owner();
    page.set_u32(po::kObject, guest_of(k, object));
    page.set_u8(po::kDisk, 0);
    // 0xFF shares a bit with every non-zero mask, so the loop below steps on only if the entry
    // calls have stored another sub-type.
    page.set_u8(po::kSubType, 0xFF);
    page.set_u32(po::kCurrentFile, kNoFile);
    page.set_u32(po::kPFile, kNoFile);
    page.set_u32(po::kVFile, kNoFile);
    page.set_u32(po::kSFile, kNoFile);
    split_name(k, *object);
    const std::string path = real_path_of(k, *object);
    CachedFile* file = CachedFile::open(path.c_str(), qivio::kAccessRead, kShareAll, nullptr,
                                        qivio::kDispOpenExisting, 0, nullptr);
    if (file == nullptr) {
        object->result |= kResultCannotOpen;
        return 1;
    }
    const uint32_t token = d.files.add(file);
    page.set_u32(po::kCurrentFile, token);
    d.current_file = token;
    struct Close {
        KernelData& d;
        EnginePage& page;
        CachedFile* f;
        uint32_t token;
        ~Close() {
            CachedFile::close(f);
            d.files.remove(token);
            // The current file is reset only if it is still this one; another token stored there
            // meanwhile is left alone.
            if (d.current_file == token) d.current_file = kNoFile;
            page.set_u32(po::kCurrentFile, kNoFile);
        }
    } close{d, page, file, token};

    const int64_t length = CachedFile::size(file);
    // An unknown length (-1) is stored as 0.
    page.set_u32(po::kFileLength, length < 0 ? 0 : static_cast<uint32_t>(length));
    uint32_t n = 0;
    CachedFile::read(file, page.at(po::kHeader), 64, &n);
    // The header read moved the position, so the file is rewound before the entries are looked
    // for.
    CachedFile::seek(file, 0, 0);
    // A zero mask can match nothing and would walk through every entry, so it stays on the first.
    // With mask 6, sub-type 1 is passed over and sub-type 4 ends the loop.
    if (k.get_first_entry() != 0 && mask != 0) {
        while ((page.u8(po::kSubType) & mask) == 0) {
            if (k.get_next_entry() == 0) break;
        }
    }
    return 0;
}

int engine_find_entry(ScanObject* object, uint8_t mask) {
    return c_base_work_find_entry(g_instance, object, mask);
}

uint32_t c_base_work_set_stop(CBaseWork* kernel, uint32_t value) {
    if (kernel == nullptr) return 0;
    kernel->data().stop = static_cast<std::sig_atomic_t>(value);
    return value;
}

// Unlike the twin, this returns the value even when there is no kernel to store it in.
uint32_t engine_set_stop(uint32_t value) {
    if (g_instance != nullptr) g_instance->data().stop = static_cast<std::sig_atomic_t>(value);
    return value;
}

char* c_base_work_object_name(CBaseWork* kernel, char* buffer, const char* line) {
    if (kernel == nullptr || buffer == nullptr) return nullptr;
    // Emptied first, so a null line or one that no base owns yields an empty name.
    buffer[0] = '\0';
    if (line == nullptr) return buffer;
    // Ownership is tested on the guest address, while the composing reads the line through its
    // host pointer.
    const uint32_t address = guest_of(*kernel, line);
    for (const auto& base : kernel->bases()) {
        if (base->owns_name(address)) return compose_object_name(buffer, base->names(), line);
    }
    return buffer;
}

char* engine_object_name(char* buffer, const char* line) {
    return c_base_work_object_name(g_instance, buffer, line);
}

char* engine_object_name(char* buffer, uint32_t line_address) {
    return engine_object_name(buffer, line_address == 0 ? nullptr
                                                        : reinterpret_cast<const char*>(
                                                              BaseCodeCpu::host_ptr(line_address)));
}

int engine_add_program_mask(const char* mask) {
    if (g_instance == nullptr) return 0;
    return mask_list_add(g_instance->program_masks(), mask);
}

int engine_add_exclude_mask(const char* mask) {
    if (g_instance == nullptr) return 0;
    return mask_list_add(g_instance->exclusion_masks(), mask);
}

int engine_close_current_file() {
    KernelData* d = g_instance != nullptr ? &g_instance->data() : nullptr;
    if (d == nullptr) return 1;
    // A token that no longer leads to a file is skipped, but the current file is still reset
    // below.
    if (CachedFile* f = d->files.get(d->current_file)) {
        CachedFile::close(f);
        d->files.remove(d->current_file);
    }
    d->current_file = kNoFile;
    return 1;
}

int engine_handle_valid(const void* handle) {
    return handle != nullptr ? 1 : 0;
}

uint32_t c_base_work_ready(CBaseWork* kernel) {
    return kernel == nullptr ? 0 : (kernel->initialised() ? 1 : 0);
}

void set_trusted_probe_device(const char* path) {
    probe_device() = path != nullptr ? path : qivio::monitor_device_path();
}

int engine_trusted_probe() {
    return qivio::mark_trusted_process(probe_device());
}

ScanObject* engine_new_object() {
    if (g_instance == nullptr) return nullptr;
    const uint32_t address = g_instance->guest_alloc(sizeof(ScanObject));
    return address == 0 ? nullptr : reinterpret_cast<ScanObject*>(BaseCodeCpu::host_ptr(address));
}

namespace {
// One object at a time is checked on a caller's descriptor.
const ScanObject* g_descriptor_object = nullptr;
// The descriptor, its size and its prefix belong together and are changed only by
// engine_object_set_descriptor; -1 means none is given.
int g_descriptor = -1;
int64_t g_descriptor_size = -1;
const unsigned char* g_descriptor_prefix = nullptr;
uint32_t g_descriptor_prefix_length = 0;
uint64_t g_descriptor_prefix_writes = 0;  // write opens counted when it was given
}  // namespace

void engine_free_object(ScanObject* object) {
    // Forgotten before the memory is released, since a later object may get the same address and
    // would then pass for this one. It comes before the kernel check so that it also happens
    // without a kernel.
    if (object != nullptr && object == g_descriptor_object)
        engine_object_set_descriptor(nullptr, -1);
    if (g_instance == nullptr || object == nullptr) return;
    // The path's address is stored in the record, so the path has to be freed first.
    if (object->real_path != 0) g_instance->guest_free(object->real_path);
    g_instance->guest_free(guest_of(*g_instance, object));
}

void engine_object_set_descriptor(ScanObject* object, int fd, int64_t size,
                                  const unsigned char* prefix, uint32_t prefix_length) {
    // A null object or a negative fd alone clears the whole set: with a null object and fd 5, both
    // the object and the descriptor end up unset, and size and prefix follow the descriptor.
    g_descriptor_object = fd >= 0 ? object : nullptr;
    g_descriptor = object != nullptr ? fd : -1;
    g_descriptor_size = g_descriptor >= 0 ? size : -1;
    const bool with_prefix = g_descriptor >= 0 && prefix != nullptr;
    g_descriptor_prefix = with_prefix ? prefix : nullptr;
    g_descriptor_prefix_length = with_prefix ? prefix_length : 0;
    g_descriptor_prefix_writes = cached_file_write_opens();
}

int engine_object_descriptor(const ScanObject* object, int64_t* size, const unsigned char** prefix,
                             uint32_t* prefix_length) {
    const bool given = object != nullptr && object == g_descriptor_object;
    if (size != nullptr) *size = given ? g_descriptor_size : -1;
    // Once a file was opened for writing (a cure), the bytes read before
    // may be stale: the file is read again.
    const bool fresh = given && g_descriptor_prefix_writes == cached_file_write_opens();
    if (prefix != nullptr) *prefix = fresh ? g_descriptor_prefix : nullptr;
    if (prefix_length != nullptr) *prefix_length = fresh ? g_descriptor_prefix_length : 0;
    return given ? g_descriptor : -1;
}

int engine_object_set_real_path(ScanObject* object, const char* path) {
    if (g_instance == nullptr || object == nullptr) return 0;
    if (object->real_path != 0) g_instance->guest_free(object->real_path);
    // Zeroed at once, so the failing returns below leave a record without a real path and not one
    // with a freed address.
    object->real_path = 0;
    if (path == nullptr) return 1;
    const size_t length = std::strlen(path);
    // The longest accepted path has 65534 characters, 65535 bytes with its terminator.
    if (length >= 0xFFFF) return 0;
    const uint32_t address = g_instance->guest_alloc(static_cast<uint32_t>(length + 1), false);
    if (address == 0) return 0;
    std::memcpy(BaseCodeCpu::host_ptr(address), path, length + 1);
    object->real_path = address;
    return 1;
}

uint8_t* page_snapshot_take(EnginePage* page) {
    if (page == nullptr) return nullptr;
    uint8_t* copy = new (std::nothrow) uint8_t[po::kSize];
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, page->bytes, po::kSize);
    int64_t position = -1;
    if (g_instance != nullptr) {
        if (CachedFile* p = g_instance->data().files.get(page->u32(po::kPFile)))
            position = CachedFile::tell(p);
    }
    // The position is kept in 32 bits, with 0xFFFFFFFF for no P file. The loop below stores the
    // low byte first: 0x1234 becomes 34 12 00 00.
    const uint32_t saved = static_cast<uint32_t>(position < 0 ? -1 : position);
    for (int i = 0; i < 4; ++i)
        copy[po::kSnapshotPosition + i] = static_cast<uint8_t>(saved >> (8 * i));
    return copy;
}

void page_snapshot_restore(EnginePage* page, uint8_t* snapshot) {
    if (snapshot == nullptr) return;
    if (page != nullptr) {
        // The page goes back first, so the position and the P file's token read below are both
        // those of the snapshot, even if the page named another file meanwhile.
        std::memcpy(page->bytes, snapshot, po::kSize);
        const uint32_t position = page->u32(po::kSnapshotPosition);
        if (position != 0xFFFFFFFFu && g_instance != nullptr) {
            if (CachedFile* p = g_instance->data().files.get(page->u32(po::kPFile)))
                CachedFile::seek(p, position, 0);
        }
    }
    // The snapshot is used up on every path, so it can be restored only once.
    delete[] snapshot;
}

void set_callback_names(uint32_t value) {
    callbackNames = value;
}
void set_callback_records(uint32_t value) {
    callbackRecords = value;
}

}  // namespace qivkernel
