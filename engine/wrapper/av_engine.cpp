/*
 * Wraps the scanning kernel in one C++ object that loads a bases folder and then checks regular
 * files or the boot records of devices. Data flows two ways: the public methods fill a ScanObject
 * and hand it to the kernel, and the kernel answers through engine_callback_bridge, which finds
 * the live instance and calls its engine_callback. That method collects findings in the
 * CheckResult behind result_, raises the virtual notifications and throws for failures, so
 * exceptions travel out through the kernel call. The member state_ guards the order of calls:
 * checks need kReady, which only a successful load_bases sets, and another load is refused while
 * one of them runs.
 */
#include "wrapper/av_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>

#include "datatree/container.h"
#include "datatree/datatree.h"
#include "datatree/dtstream.h"
#include "datatree/sign5.h"
#include "files/disk_io.h"
#include "files/temp_files.h"
#include "kernel/base_work.h"
#include "kernel/engine_api.h"
#include "kernel/engine_callback.h"
#include "kernel/lps.h"
#include "kernel/scan_object.h"

namespace {

using namespace qivkernel;

constexpr char kVndFile[] = "ovu.vnd";
constexpr char kSetStandard[] = "ovu.set";
constexpr char kSetExtended[] = "ovu_ext.set";
constexpr char kSetX[] = "ovu_x.set";
constexpr char kMasterBootPrefix[] = "Master boot record of ";
constexpr char kBootPrefix[] = "Boot record of ";

// Root node of "ovu.vnd" and its array of further public keys.
constexpr uint32_t kVndRootId = 0x1080004;
constexpr uint32_t kVndKeysId = 0x6a080009;
// "ovu.vnd" is a few kilobytes; anything far larger is not one.
constexpr size_t kMaxVndSize = 16u << 20;
constexpr size_t kCwdSize = 8192;
// engine_object_name is given no length, so every buffer handed to it here has this size.
constexpr size_t kNameBufferSize = 8192;
// With the leading "..." a shortened name has 3 + 508 = 511 characters, plus the terminating zero.
constexpr size_t kLongNameTail = 508;

// Kernel result flags.
constexpr uint32_t kInfected = 0x1;
constexpr uint32_t kCured = 0x2;
constexpr uint32_t kSuspicious = 0x4;
constexpr uint32_t kWarning = 0x8;
constexpr uint32_t kNotCured = 0x10;
constexpr uint32_t kCorrupted = 0x20;
constexpr uint32_t kDeleted = 0x200;
// The masks fold several kernel flags into one result bit: 0x4000, 0x8000 or 0x10000, alone or
// together, all give RESULT_ERROR.
constexpr uint32_t kProtectedMask = 0x400 | 0x800;
constexpr uint32_t kErrorMask = 0x4000 | 0x8000 | 0x10000;
constexpr uint32_t kNotProcessedMask = 0x40 | 0x2000 | 0x20000 | 0x100000 | 0x200000;

constexpr uint32_t kKernelCheckAll = 0x2;

// One row of a translation table: when the CHECK_ bit `option` is set, all bits of `kernel` are
// added.
struct OptionBits {
    uint32_t option;
    uint32_t kernel;
};
// CHECK_STOP_AT_FIRST has no row because the wrapper handles it itself, in engine_callback. The
// row of CHECK_DELETE contains the bit of CHECK_CURE, so asking to delete also sets 0x2000.
constexpr OptionBits kFileOptions[] = {
    {CHECK_CURE, 0x2000},
    {CHECK_ASK, 0x4000},
    {CHECK_DELETE, 0x3000},
    {CHECK_KEEP_ENTRY_DELETE, 0x4000000},
    {CHECK_ARCHIVES, 0x20000},
    {CHECK_PACKED, 0x10000},
    {CHECK_SFX, 0x400},
    {CHECK_MAIL_BASES, 0x400000},
    {CHECK_MAIL_FILES, 0x800000},
    {CHECK_HEURISTICS, 0x40000},
    {CHECK_OPTION_1000, 0x100000},
};
// Boot records take only these four options; others, such as CHECK_DELETE or CHECK_ARCHIVES, are
// dropped without an error.
constexpr OptionBits kBootOptions[] = {
    {CHECK_OPTION_1000, 0x100000},
    {CHECK_HEURISTICS, 0x40000},
    {CHECK_ASK, 0x4000},
    {CHECK_CURE, 0x2000},
};

// Turns an errno value into a QivAVerror code. It must get errno right after the failing call,
// before another call can overwrite it. Errors not listed, such as ELOOP, become QIVAV_UNEXPECTED.
uint32_t errno_code(int err) {
    switch (err) {
        case EACCES:
            return QIVAV_PERMISSION;
        case ENOENT:
        case ENOTDIR:
            return QIVAV_FILE_NOT_FOUND;
        default:
            return QIVAV_UNEXPECTED;
    }
}

// The name through which the kernel reopens the very file a descriptor
// holds, however long its path and whatever its name holds by now.
std::string descriptor_path(int fd) {
    // Descriptor 7 gives "/proc/self/fd/7". The name is valid only in this process and while the
    // descriptor stays open.
    return "/proc/self/fd/" + std::to_string(fd);
}

// Reads a whole regular file into `out`. False means that `out` must not be used, as it may be
// partly filled; an empty file gives true and an empty vector.
bool read_small_file(const char* path, std::vector<uint8_t>& out) {
    // Never waits on a FIFO planted in the bases folder: its type is refused below.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    // The type and size come from the open descriptor, so they belong to the file that is read.
    // The size is tested before the resize, which keeps a huge file from causing a huge
    // allocation.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<uint64_t>(st.st_size) <= kMaxVndSize;
    if (ok) out.resize(static_cast<size_t>(st.st_size));
    size_t total = 0;
    while (ok && total < out.size()) {
        // A read may deliver less than asked, so the loop goes on from `total`. An interrupted
        // read is repeated; an end of file before the expected size counts as failure, because the
        // rest of the buffer would be zeros.
        const ssize_t n = ::read(fd, out.data() + total, out.size() - total);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        total += static_cast<size_t>(n);
    }
    ::close(fd);
    return ok;
}

// Restores the working folder and the name reports however a load ends.
class LoadScope {
public:
    explicit LoadScope(std::string cwd) : cwd_(std::move(cwd)) {}
    // Runs on the normal way out and during an exception alike. An empty cwd_ means the old folder
    // could not be determined, and then the process stays where it is.
    ~LoadScope() {
        set_callback_names(0);
        if (!cwd_.empty() && ::chdir(cwd_.c_str()) != 0) {
            // The folder went away meanwhile: nothing sensible is left to return to.
        }
    }
    LoadScope(const LoadScope&) = delete;
    LoadScope& operator=(const LoadScope&) = delete;

private:
    std::string cwd_;
};

// An object record in guest memory, freed at the end of a check.
class GuestObject {
public:
    // Creation can yield null, so callers test get() before they use the record.
    GuestObject() : object_(engine_new_object()) {}
    ~GuestObject() {
        if (object_ != nullptr) engine_free_object(object_);
    }
    GuestObject(const GuestObject&) = delete;
    GuestObject& operator=(const GuestObject&) = delete;
    ScanObject* get() const { return object_; }

private:
    ScanObject* object_;
};

// Clears the whole field first, so nothing of a longer earlier name remains, and copies at most
// size - 1 bytes, which keeps the terminating zero. check_boot relies on this when it names the
// same record twice.
void set_object_name(ScanObject& object, const std::string& name) {
    std::memset(object.name, 0, sizeof object.name);
    std::memcpy(object.name, name.data(), std::min(name.size(), sizeof object.name - 1));
}

// Used when a load has failed and its error is about to reach the caller. An exception leaving
// this function inside the catch block of load_bases would replace that first error.
void unload_quietly() {
    try {
        engine_load_bases(nullptr);
    } catch (...) {
        // The load already failed; an error of the unload messages adds nothing.
    }
}

// The length is bounded by the field, so a name that fills it without a terminating zero is still
// read within its limits.
std::string object_name_text(const ScanObject& object) {
    return std::string(object.name, strnlen(object.name, sizeof object.name));
}

}  // namespace

// Returns string literals, so the pointer stays valid for good and QivAVerror::what() can pass it
// on without allocating.
const char* engine_error_text(uint32_t code) {
    switch (code) {
        case QIVAV_OK:
            return "No error";
        case QIVAV_UNEXPECTED:
            return "Unexpected error";
        case QIVAV_FILE_NOT_FOUND:
            return "File not found";
        case QIVAV_DIR_NOT_FOUND:
            return "Directory not found";
        case QIVAV_BAD_FORMAT:
            return "Bad format";
        case QIVAV_CORRUPTED_BASE:
            return "Corrupted AV base";
        case QIVAV_INTEGRITY:
            return "Integrity check failed";
        case QIVAV_BUFFER_TOO_SMALL:
            return "Buffer too small";
        case QIVAV_INVALID_ARGUMENT:
            return "Invalid argument";
        case QIVAV_ALREADY_CREATED:
            return "Engine already created";
        case QIVAV_NOT_READY:
            return "Engine not ready";
        case QIVAV_BUSY:
            return "Engine is busy";
        case QIVAV_PERMISSION:
            return "Permission denied";
        case QIVAV_NO_MEMORY:
            return "Out of memory";
        case QIVAV_SCAN_ERROR:
            return "Scan error";
        default:
            return "Unknown error";
    }
}

// The live wrapper is the host of the kernel's callback registration.
uint32_t engine_callback_bridge(uint32_t code, void* arg) {
    // The call below is virtual, so a subclass that overrides engine_callback sees each message
    // first.
    auto* live = static_cast<QivAvEngine*>(engine_callback_host());
    if (live == nullptr) throw QivAVerror(QIVAV_NOT_READY);
    return live->engine_callback(code, arg);
}

QivAvEngine::QivAvEngine() {
    // The kernel has a single host slot; a second wrapper would take over the messages of the
    // first.
    if (engine_callback_host() != nullptr) std::abort();
    set_engine_callback(engine_callback_bridge, this);
}

QivAvEngine::~QivAvEngine() {
    free_vnd_list();
    // The bridge stays registered but without a host, so a later message throws QIVAV_NOT_READY
    // instead of reaching a destroyed object. The slot is cleared only if it still belongs to this
    // instance.
    if (engine_callback_host() == this) set_engine_callback(engine_callback_bridge, nullptr);
    state_ = kNotLoaded;
}

void QivAvEngine::on_yield() {}
void QivAvEngine::on_bases_date() {}
void QivAvEngine::on_load_progress(uint32_t) {}
uint32_t QivAvEngine::on_base_file(const char*) {
    return 0;
}
void QivAvEngine::on_object_begin() {}
void QivAvEngine::on_object_done(const std::string&, uint32_t) {}
void QivAvEngine::on_object_message(int, const std::string&) {}
uint32_t QivAvEngine::query_object(const std::string&, const std::string&) {
    return 0;
}
// The default refuses each cure, so a subclass must override this for CHECK_CURE to have its
// effect.
uint32_t QivAvEngine::before_cure(const std::string&, const std::string&) {
    return 0;
}

void QivAvEngine::set_trusted_key(const std::string& key) {
    const int rc = sign_set_builtin_pubkey(key.empty() ? nullptr : key.c_str());
    if (rc != 0) throw QivAVerror(QIVAV_INVALID_ARGUMENT);
}

// Adds the bits of each matching row to the base value. For example, CHECK_CURE | CHECK_ARCHIVES
// (0x44) gives 0x2 | 0x2000 | 0x20000 = 0x22002.
uint32_t QivAvEngine::kernel_options(uint32_t options) {
    uint32_t k = kKernelCheckAll;
    for (const OptionBits& b : kFileOptions) {
        if (options & b.option) k |= b.kernel;
    }
    return k;
}

// --- loading ------------------------------------------------------------------

void QivAvEngine::free_vnd_list() {
    vnd_list_.clear();
}

// Replaces the list of further keys. Every failure returns silently and leaves the list without
// them, so an absent or unverified file does not stop a load; the bases must then verify with the
// trusted key alone.
void QivAvEngine::load_vnd_list(const char* path) {
    free_vnd_list();
    // Checked and parsed from the same bytes: the file cannot change between
    // the check and the read.
    std::vector<uint8_t> bytes;
    if (!read_small_file(path, bytes) || bytes.empty()) return;
    uint64_t signed_length = 0;
    // No further keys are passed here: this file is what introduces them, so only the trusted key
    // may vouch for it.
    if (sign_check_memory(bytes.data(), bytes.size(), &signed_length, 1, nullptr, 0, 0) != SIGN_OK)
        return;
    if (signed_length > bytes.size()) return;
    // Only the signed part is parsed from here on. The cast loses nothing, since the length is at
    // most bytes.size() and so at most 16 MiB.
    const uint32_t content = static_cast<uint32_t>(signed_length);
    dt_container_header header{};
    const uint32_t prefix = parse_container_header(bytes.data(), content, &header, nullptr);
    // With a header_length of 20 the prefix must be 26, the tree starts at offset 32, and content
    // must be at least 33 so that one byte of it remains. The sum is made in 64 bits so that it
    // cannot wrap.
    if (prefix != 6u + header.header_length || uint64_t{prefix} + 6 >= content) return;
    DTNode* root =
        load_data_tree(nullptr, bytes.data() + prefix + 6, content - prefix - 6, nullptr);
    if (root == nullptr) return;
    if ((dt_node_id(root, nullptr) & kDTIdMask) == kVndRootId) {
        DTProperty* keys = dt_get_property(root, nullptr, kVndKeysId);
        const uint32_t count = keys != nullptr ? dt_array_count(keys) : 0;
        for (uint32_t i = 0; i < count; ++i) {
            // The first call, without a buffer, asks for the size of the item and the second
            // copies it. If the sizes differ, the loop ends and the keys read so far stay in the
            // list.
            const uint32_t size = dt_get_array_items(keys, i, nullptr, 0);
            std::vector<uint8_t> item(size);
            if (size != 0 && dt_get_array_items(keys, i, item.data(), size) != size) break;
            vnd_list_.push_back(std::move(item));
        }
    }
    // The tree is released whether or not its root had the expected id; the keys are copies and
    // outlive it.
    dt_free_node(root, nullptr);
}

// Answers kernel message 2048 with the signature status of the file being loaded, tested against
// the trusted key and the further keys. The codes are signed values carried in a uint32_t.
uint32_t QivAvEngine::signature_answer(const char* path) {
    std::vector<const void*> keys;
    keys.reserve(vnd_list_.size());
    // These pointers lead into vnd_list_, which must not change until the signature check below
    // has returned.
    for (const auto& k : vnd_list_) keys.push_back(k.data());
    const int count = static_cast<int>(keys.size());
    const std::span<const uint8_t> bytes = engine_file_being_checked();
    if (bytes.empty()) {
        // Nothing was read, so nothing will be loaded either: tell a missing or
        // unreadable file from an empty one.
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return static_cast<uint32_t>(SIGN_CANNOT_OPEN);
        ::close(fd);
        return static_cast<uint32_t>(SIGN_NO_SIGNATURE);
    }
    return static_cast<uint32_t>(sign_check_memory(bytes.data(), bytes.size(), nullptr, 1,
                                                   count ? keys.data() : nullptr, count, 0));
}

// Takes the LPS record of messages 264 and 273. The path is copied into a string, so info_ does
// not depend on the record afterwards.
void QivAvEngine::copy_bases_info(const void* arg) {
    const LPS& l = *static_cast<const LPS*>(arg);
    info_.text = l.base_path != nullptr ? l.base_path : "";
    info_.names = l.virus_names;
    info_.records = l.records;
    info_.year = l.newest.year;
    info_.month = l.newest.month;
    info_.day = l.newest.day;
}

// Releases the old bases first, then loads the new ones from inside `folder`, since "ovu.vnd" and
// the set are opened by relative names. Any failure after the busy test leaves state_ at
// kNotLoaded, even if bases were loaded before.
void QivAvEngine::load_bases(const std::string& folder, void* value, VirusNameFunction names,
                             int set_type) {
    // Tested before anything is released: a load from inside a running check
    // would pull the kernel away under it.
    if (state_ == kLoading || state_ == kChecking) throw QivAVerror(QIVAV_BUSY);
    // The first load of this instance installs the allocators. Later loads instead shut the kernel
    // down before engine_init starts it again, also when the earlier load failed.
    if (!allocators_set_) {
        dt_init(std::malloc, std::free);
        sw_set_allocator(std::malloc, std::free);
        qivio::init_memory_file_limit();
        allocators_set_ = true;
    } else {
        engine_done();
    }
    state_ = kNotLoaded;
    info_ = BasesInfo{};
    set_engine_callback(engine_callback_bridge, this);
    if (engine_init() != 1) throw QivAVerror(QIVAV_UNEXPECTED);
    engine_add_exclude_mask(nullptr);

    std::string cwd(kCwdSize, '\0');
    // If the path does not fit the buffer or cannot be read, cwd becomes empty and LoadScope does
    // not change back. Otherwise the resize cuts the buffer at the terminating zero, so that
    // empty() tells the two cases apart.
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) cwd.clear();
    cwd.resize(std::strlen(cwd.c_str()));
    if (::chdir(folder.c_str()) != 0) throw QivAVerror(QIVAV_DIR_NOT_FOUND);

    int loaded = 0;
    {
        // Created only after chdir has succeeded, so a wrong folder throws with the working folder
        // unchanged.
        LoadScope scope(cwd);
        // From here a callback that calls load_bases gets QIVAV_BUSY and one that starts a check
        // gets QIVAV_NOT_READY.
        state_ = kLoading;
        try {
            // The further keys must be in place before engine_load_bases, whose signature requests
            // are answered from this list.
            load_vnd_list(kVndFile);
            name_function_ = names;
            name_value_ = value;
            set_callback_names(names != nullptr ? 1 : 0);
            const char* set = set_type == 1 ? kSetExtended : set_type == 2 ? kSetX : kSetStandard;
            loaded = engine_load_bases(set);
        } catch (...) {
            name_function_ = nullptr;
            name_value_ = nullptr;
            state_ = kNotLoaded;
            // What was loaded before the error must not stay usable.
            unload_quietly();
            throw;
        }
        // The caller's function and value are needed only during the load; clearing them keeps a
        // later message 272 from using a stale pointer.
        name_function_ = nullptr;
        name_value_ = nullptr;
    }
    // The load can also fail by its return value, without an exception. By now the scope has
    // already restored the folder.
    if (loaded != 1) {
        state_ = kNotLoaded;
        unload_quietly();
        throw QivAVerror(QIVAV_UNEXPECTED);
    }
    state_ = kReady;
}

// Also works while loading or checking, so callbacks can read it. The reference leads to info_,
// which the next load resets.
const BasesInfo& QivAvEngine::bases_info() const {
    if (state_ == kNotLoaded) throw QivAVerror(QIVAV_NOT_READY);
    return info_;
}

// --- checking -------------------------------------------------------------------

uint32_t QivAvEngine::result_flags(uint32_t k) const {
    uint32_t r = 0;
    if (k & kInfected) {
        r |= RESULT_INFECTED;
        if (k & kCured) {
            const size_t infected = result_ != nullptr ? result_->infected.size() : 0;
            const size_t cured = result_ != nullptr ? result_->cured.size() : 0;
            r |= infected == cured ? RESULT_CURED : RESULT_CURED_PARTLY;
        }
    }
    if (k & kNotCured) r |= RESULT_CURE_FAILED;
    if (k & kWarning) r |= RESULT_WARNING;
    if (k & kSuspicious) r |= RESULT_SUSPICIOUS;
    if (k & kProtectedMask) r |= RESULT_PROTECTED;
    if (k & kCorrupted) r |= RESULT_CORRUPTED;
    if (k & kDeleted) r |= RESULT_DELETED;
    if (k & kErrorMask) r |= RESULT_ERROR;
    if (k & kNotProcessedMask) r |= RESULT_NOT_PROCESSED;
    return r;
}

// A forked child inherits probe_done_ as true; comparing the process id makes it run the probe
// again for itself.
void QivAvEngine::probe_once() {
    const pid_t pid = qivio::process_id();
    if (!probe_done_ || probe_pid_ != pid) {
        engine_trusted_probe();
        probe_done_ = true;
        probe_pid_ = pid;
    }
}

// Runs one object through the kernel. On success the check stays open, with state_ and result_
// still set, so that check_boot can scan a second record and finish_check can read the lists. On
// an exception it is closed here.
void QivAvEngine::scan(ScanObject* object, uint32_t options, CheckResult* result) {
    options_ = options;
    result_ = result;
    state_ = kChecking;
    try {
        engine_scan_object(object);
    } catch (...) {
        end_check();
        throw;
    }
}

void QivAvEngine::end_check() {
    qivio::release_temp_files();
    // The result may be a local of the calling method, so the pointer must not survive the check.
    result_ = nullptr;
    options_ = 0;
    // The kernel's error messages already set state 0; anything else that
    // leaves the kernel ends the check as well.
    if (state_ == kChecking) state_ = kReady;
}

uint32_t QivAvEngine::finish_check(const ScanObject& object, CheckResult& result) {
    // The flags are computed first because end_check drops the lists they depend on.
    result.result = result_flags(object.result);
    end_check();
    return result.result;
}

uint32_t QivAvEngine::check_file(const char* path, uint32_t options, CheckResult* result) {
    if (state_ != kReady) throw QivAVerror(QIVAV_NOT_READY);
    if (path == nullptr) throw QivAVerror(QIVAV_INVALID_ARGUMENT);
    struct stat st;
    // stat follows symbolic links, so a link to a regular file is accepted and its target is
    // checked.
    if (::stat(path, &st) != 0) throw QivAVerror(errno_code(errno));
    return check_regular(path, path, st, options, result);
}

uint32_t QivAvEngine::check_descriptor(int fd, const char* name, uint32_t options,
                                       CheckResult* result) {
    if (state_ != kReady) throw QivAVerror(QIVAV_NOT_READY);
    if (name == nullptr || fd < 0) throw QivAVerror(QIVAV_INVALID_ARGUMENT);
    struct stat st;
    if (::fstat(fd, &st) != 0) throw QivAVerror(errno_code(errno));
    return check_descriptor(fd, st, name, options, result);
}

uint32_t QivAvEngine::check_descriptor(int fd, const struct stat& st, const char* name,
                                       uint32_t options, CheckResult* result,
                                       const unsigned char* prefix, uint32_t prefix_length) {
    if (state_ != kReady) throw QivAVerror(QIVAV_NOT_READY);
    if (name == nullptr || fd < 0) throw QivAVerror(QIVAV_INVALID_ARGUMENT);
    const std::string through = descriptor_path(fd);
    return check_regular(through.c_str(), name, st, options, result, fd, prefix, prefix_length);
}

uint32_t QivAvEngine::check_regular(const char* real_path, const char* name, const struct stat& st,
                                    uint32_t options, CheckResult* result, int fd,
                                    const unsigned char* prefix, uint32_t prefix_length) {
    probe_once();
    // Stands in when the caller passes no result, so the lists are still filled and a full cure
    // can be told from a partial one.
    CheckResult local;
    CheckResult* r = result != nullptr ? result : &local;
    if (!S_ISREG(st.st_mode)) throw QivAVerror(QIVAV_INVALID_ARGUMENT);

    GuestObject guest;
    ScanObject* object = guest.get();
    if (object == nullptr) throw QivAVerror(QIVAV_UNEXPECTED);
    const size_t length = std::strlen(name);
    if (length < kObjectNameSize) {
        set_object_name(*object, name);
    } else {
        // Keeps the end of a long path, where the file name is, and marks the cut with "...". The
        // pointer arithmetic needs a name of at least 508 characters, so kObjectNameSize must not
        // be smaller than that.
        set_object_name(*object, std::string("...") + (name + length - kLongNameTail));
    }
    object->type = kObjectFile;
    object->options = kernel_options(options);
    object->size = static_cast<uint32_t>(st.st_size);
    if (engine_object_set_real_path(object, real_path) == 0) throw QivAVerror(QIVAV_UNEXPECTED);
    // The kernel reads the file through the caller's descriptor (a cure
    // still opens the path); engine_free_object forgets it.
    engine_object_set_descriptor(object, fd, fd >= 0 ? static_cast<int64_t>(st.st_size) : -1,
                                 prefix, prefix_length);

    scan(object, options, r);
    return finish_check(*object, *r);
}

uint32_t QivAvEngine::check_boot_records(const char* path, uint32_t options, CheckResult* result) {
    if (state_ != kReady) throw QivAVerror(QIVAV_NOT_READY);
    if (path == nullptr) throw QivAVerror(QIVAV_INVALID_ARGUMENT);
    struct stat st;
    if (::stat(path, &st) != 0) throw QivAVerror(errno_code(errno));
    return check_boot(path, path, st, options, result);
}

uint32_t QivAvEngine::check_boot_descriptor(int fd, const char* name, uint32_t options,
                                            CheckResult* result) {
    if (state_ != kReady) throw QivAVerror(QIVAV_NOT_READY);
    if (name == nullptr || fd < 0) throw QivAVerror(QIVAV_INVALID_ARGUMENT);
    struct stat st;
    if (::fstat(fd, &st) != 0) throw QivAVerror(errno_code(errno));
    // Tested before the device is opened again for its geometry.
    if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) throw QivAVerror(QIVAV_INVALID_ARGUMENT);
    const std::string through = descriptor_path(fd);
    return check_boot(through.c_str(), name, st, options, result);
}

uint32_t QivAvEngine::check_boot(const char* device_path, const char* name, const struct stat& st,
                                 uint32_t options, CheckResult* result) {
    CheckResult local;
    CheckResult* r = result != nullptr ? result : &local;
    if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) throw QivAVerror(QIVAV_INVALID_ARGUMENT);
    // The device is set before the scans, and errno is read straight after a failure, so no call
    // may come between.
    if (qivio::set_disk_image_path(device_path) == 0) {
        throw QivAVerror(errno == ENAMETOOLONG ? QIVAV_UNEXPECTED : errno_code(errno));
    }

    GuestObject guest;
    ScanObject* object = guest.get();
    if (object == nullptr) throw QivAVerror(QIVAV_UNEXPECTED);
    uint32_t kernel = kKernelCheckAll;
    for (const OptionBits& b : kBootOptions) {
        if (options & b.option) kernel |= b.kernel;
    }
    // The prefix goes in front of the device name, as in "Master boot record of /dev/sda"; a text
    // too long for the field loses its end.
    set_object_name(*object, std::string(kMasterBootPrefix) + name);
    object->type = kObjectMasterBoot;
    object->options = kernel;
    // Both scans append to the same result. If this one throws, the boot record is not scanned and
    // the guest record is still freed.
    scan(object, options, r);
    set_object_name(*object, std::string(kBootPrefix) + name);
    object->type = kObjectBoot;
    scan(object, options, r);

    return finish_check(*object, *r);
}

// Only sets the kernel's stop flag and returns; the check ends later, when the kernel acts on it.
// It is meant for calls from callbacks, since check methods block until they are done.
void QivAvEngine::stop_scan() {
    if (state_ != kChecking) throw QivAVerror(QIVAV_NOT_READY);
    engine_set_stop(1);
}

// --- kernel messages --------------------------------------------------------------

std::string QivAvEngine::reference_text(uint32_t reference) const {
    if (reference == 0) return {};
    std::string buffer(kNameBufferSize, '\0');
    if (engine_object_name(buffer.data(), reference) == nullptr) return {};
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
}

// `arg` has a different type for each code: a ScanObject, an LPS record or a text. The cast below
// is harmless by itself, but `object` may be used only in the cases where the kernel passes one.
uint32_t QivAvEngine::engine_callback(uint32_t code, void* arg) {
    ScanObject* object = static_cast<ScanObject*>(arg);
    auto stop_after_finding = [this] {
        if (options_ & CHECK_STOP_AT_FIRST) engine_set_stop(1);
    };
    // The name enters the list before the notification goes out, so an override that calls
    // result_flags sees counts that include it. A null list means no check result is set.
    auto report = [this](std::vector<std::string>* list, int message, const std::string& text) {
        if (list != nullptr) list->push_back(text);
        on_object_message(message, text);
    };
    switch (code) {
        case 258:
        case 259:
            on_yield();
            return 0;
        case 263:
            return before_cure(object_name_text(*object), reference_text(object->finding_name));
        case 264: {
            copy_bases_info(arg);
            const LPS& l = *static_cast<const LPS*>(arg);
            const uint32_t percent =
                l.file_size != 0
                    ? static_cast<uint32_t>(uint64_t{l.file_processed} * 100 / l.file_size)
                    : 0;
            on_load_progress(percent);
            return 0;
        }
        case 266:
            return query_object(object_name_text(*object), reference_text(object->finding_name));
        case 268: {
            current_name_ = arg != nullptr ? static_cast<const char*>(arg) : "";
            on_object_message(0, current_name_);
            return 0;
        }
        case 272:
            // Names are wanted only while load_bases holds a function; otherwise the message is
            // answered without a lookup.
            if (name_function_ != nullptr && arg != nullptr) {
                std::string buffer(kNameBufferSize, '\0');
                if (engine_object_name(buffer.data(), static_cast<const char*>(arg)) != nullptr) {
                    name_function_(buffer.c_str(), name_value_);
                }
            }
            return 0;
        case 273:
            copy_bases_info(arg);
            on_bases_date();
            return 0;
        case 512:
            on_object_done(object_name_text(*object), result_flags(object->result));
            return 0;
        case 514:
            report(result_ ? &result_->infected : nullptr, 1, reference_text(object->finding_name));
            stop_after_finding();
            return 0;
        case 515:
            report(result_ ? &result_->cured : nullptr, 2, reference_text(object->finding_name));
            return 0;
        case 516:
            report(result_ ? &result_->warning : nullptr, 4, reference_text(object->warning_name));
            stop_after_finding();
            return 0;
        case 517:
            report(result_ ? &result_->suspicious : nullptr, 5,
                   reference_text(object->suspicion_name));
            stop_after_finding();
            return 0;
        case 518:
        case 519:
        case 520:
            // Here the message number follows from the code: 518, 519 and 520 become 6, 7 and 8.
            // The neighbouring cases do not follow that rule and state their numbers.
            on_object_message(static_cast<int>(code - 512), reference_text(object->finding_name));
            return 0;
        case 521:
            on_object_message(9, reference_text(object->finding_name));
            stop_after_finding();
            return 0;
        case 522:
            on_object_message(3, reference_text(object->finding_name));
            stop_after_finding();
            return 0;
        case 523:
            // Set before the notification, since on_object_begin takes the name from
            // current_name().
            current_name_ = object_name_text(*object);
            on_object_begin();
            return 0;
        case 1024:
            // In this and the other throwing cases the state changes before the throw, so
            // end_check does not make the engine ready again. After such an error during a check,
            // load_bases must succeed before the next one.
            state_ = kNotLoaded;
            throw QivAVerror(QIVAV_FILE_NOT_FOUND);
        case 1026:
            state_ = kNotLoaded;
            throw QivAVerror(QIVAV_BAD_FORMAT);
        case 1027:
        case 1029:
        case 1030:
        case 1031:
        case 1032:
            state_ = kNotLoaded;
            throw QivAVerror(QIVAV_CORRUPTED_BASE);
        case 2048:
            return signature_answer(static_cast<const char*>(arg));
        case 2049:
        case 2050:
            // A file whose signature does not verify is never used.
            state_ = kNotLoaded;
            throw QivAVerror(QIVAV_INTEGRITY);
        case 2054:
        case 2055:
            return on_base_file(static_cast<const char*>(arg));
        // Unknown messages get the neutral answer 0, so a code without a case here does not
        // disturb a load or a check.
        default:
            return 0;
    }
}
