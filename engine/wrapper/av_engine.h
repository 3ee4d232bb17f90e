// QivAvEngine: the engine wrapper. It turns the procedural engine kernel into
// one object per process that loads a signed bases folder, checks one
// regular file or the boot records of a device at a time and reports the
// outcome as result bits plus the names of the threats found.
//
// The kernel tells its host everything through one callback; the wrapper
// answers every message and turns the ones that matter into the virtual
// operations below, in a fixed slot order that subclasses (the engine-manager
// service's NewQivAvEngine, the on-demand scanner's engine) rely on. Failures
// are thrown as QivAVerror, whose code has a fixed text (engine_error_text).
//
// Trust: every set and base file must carry a signature made with the
// trusted key or with one of the further keys listed in the folder's signed
// "ovu.vnd". The trusted key is a process-wide setting (set_trusted_key) whose
// default is the product's built-in key. Each file is checked and loaded from
// the same bytes, read once by the kernel.
//
// One live instance per process (a second construction aborts the process),
// used from the process's only thread; stop_scan() may be called from inside
// a callback. Not copyable.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace qivkernel {
struct ScanObject;
}

// Result bits of a check (CheckResult::result).
enum : uint32_t {
    RESULT_INFECTED = 0x4,
    RESULT_CURED = 0x8,
    RESULT_CURED_PARTLY = 0x10,
    RESULT_CURE_FAILED = 0x20,
    RESULT_WARNING = 0x40,
    RESULT_SUSPICIOUS = 0x80,
    RESULT_PROTECTED = 0x100,
    RESULT_CORRUPTED = 0x200,
    RESULT_DELETED = 0x400,
    RESULT_ERROR = 0x800,
    RESULT_NOT_PROCESSED = 0x1000,
};

// Options of check_file / check_boot_records.
enum : uint32_t {
    CHECK_STOP_AT_FIRST = 0x2,
    CHECK_CURE = 0x4,
    CHECK_ASK = 0x8,
    CHECK_DELETE = 0x10,
    CHECK_KEEP_ENTRY_DELETE = 0x20,
    CHECK_ARCHIVES = 0x40,
    CHECK_PACKED = 0x80,
    CHECK_SFX = 0x100,
    CHECK_MAIL_BASES = 0x200,
    CHECK_MAIL_FILES = 0x400,
    CHECK_HEURISTICS = 0x800,
    CHECK_OPTION_1000 = 0x1000,
};

// Failure codes of QivAVerror.
enum : uint32_t {
    QIVAV_OK = 0,
    QIVAV_UNEXPECTED = 0x80000000u,
    QIVAV_FILE_NOT_FOUND = 0x80000001u,
    QIVAV_DIR_NOT_FOUND = 0x80000002u,
    QIVAV_BAD_FORMAT = 0x80000003u,
    QIVAV_CORRUPTED_BASE = 0x80000004u,
    QIVAV_INTEGRITY = 0x80000005u,
    QIVAV_BUFFER_TOO_SMALL = 0x80000006u,
    QIVAV_INVALID_ARGUMENT = 0x80000007u,
    QIVAV_ALREADY_CREATED = 0x80000008u,
    QIVAV_NOT_READY = 0x80000009u,
    QIVAV_BUSY = 0x8000000au,
    QIVAV_PERMISSION = 0x8000000bu,
    QIVAV_NO_MEMORY = 0x8000000cu,
    QIVAV_SCAN_ERROR = 0x8000000fu,
};

// The text of a code ("Unknown error" for codes outside the table).
const char* engine_error_text(uint32_t code);

// The wrapper's exception: one 32-bit code.
class QivAVerror : public std::exception {
public:
    explicit QivAVerror(uint32_t code) : code_(code) {}
    uint32_t code() const { return code_; }
    const char* what() const noexcept override { return engine_error_text(code_); }

private:
    uint32_t code_;
};

// What a check found. A check appends to the lists it is given.
struct CheckResult {
    uint32_t result = 0;
    std::vector<std::string> infected;
    std::vector<std::string> cured;
    std::vector<std::string> warning;
    std::vector<std::string> suspicious;
};

// Information on the loaded bases.
struct BasesInfo {
    std::string text;      // path of the base file being loaded at the last copy
    uint32_t names = 0;    // threat names listed in the bases
    uint32_t records = 0;  // records loaded
    uint16_t year = 0;     // of the newest base file
    uint16_t month = 0;
    uint16_t day = 0;
};

// Receives each threat name of the bases while they load.
using VirusNameFunction = void (*)(const char* name, void* value);

class QivAvEngine {
public:
    enum State : int32_t { kNotLoaded = 0, kLoading = 1, kReady = 2, kChecking = 3 };

    // Aborts the process when another instance is alive.
    QivAvEngine();
    // Frees the further keys; leaves the kernel's global instance alone.
    virtual ~QivAvEngine();
    QivAvEngine(const QivAvEngine&) = delete;
    QivAvEngine& operator=(const QivAvEngine&) = delete;

    // --- overridable slots, in this order ---------------------------------------
    // Now and then while loading and checking.
    virtual void on_yield();
    // The bases information has just been copied from a base file's header.
    virtual void on_bases_date();
    // Percentage of the base file being loaded.
    virtual void on_load_progress(uint32_t percent);
    // A set or base file failed to open; nonzero asks the kernel to try again.
    virtual uint32_t on_base_file(const char* path);
    // An object begins; current_name() holds its name.
    virtual void on_object_begin();
    // An object is done, with its result bits.
    virtual void on_object_done(const std::string& object, uint32_t result_bits);
    // Message code 0 name check, 1 infected, 2 cured, 3 cure failed, 4 warning,
    // 5 suspicious, 6 packed, 7 archive, 8 deleted, 9 damaged container.
    virtual void on_object_message(int code, const std::string& text);
    // A cure failed or is impossible; the answer goes back to the kernel
    // (2 asks to delete or overwrite).
    virtual uint32_t query_object(const std::string& object, const std::string& threat);
    // Before a cure: 0 refuses it, nonzero allows it.
    virtual uint32_t before_cure(const std::string& object, const std::string& threat);
    // The answer to one kernel message.
    virtual uint32_t engine_callback(uint32_t code, void* arg);

    // --- operations -------------------------------------------------------------
    // Loads the bases of `folder` with set type 1 "ovu_ext.set", 2 "ovu_x.set",
    // any other "ovu.set". `names` (may be null) receives every threat name
    // with `value`. Throws QivAVerror: 0x80000002 folder not found,
    // 0x80000001 a listed file missing, 0x80000005 a signature does not
    // verify, 0x80000003/0x80000004 bad or incomplete bases, 0x8000000a
    // during a check, 0x80000000 otherwise. A failed load leaves no bases.
    void load_bases(const std::string& folder, void* value, VirusNameFunction names, int set_type);
    // Throws 0x80000009 in state 0.
    const BasesInfo& bases_info() const;
    // Checks one regular file; returns the result bits (also in `result`).
    // Throws 0x80000009 (not ready), 0x80000007 (null path, not a regular
    // file), 0x80000001 (missing), 0x8000000b (no permission), 0x80000000.
    uint32_t check_file(const char* path, uint32_t options, CheckResult* result);
    // Checks the master boot record and the boot record of a block or
    // character device. Same errors as check_file.
    uint32_t check_boot_records(const char* path, uint32_t options, CheckResult* result);
    // The same two on a file the caller has open: `name` is what the objects
    // are called; the kernel reads (and cures) the descriptor's file, never
    // whatever `name` holds by now. fd stays the caller's. Throws 0x80000007
    // as well for a descriptor of another file type.
    uint32_t check_descriptor(int fd, const char* name, uint32_t options, CheckResult* result);
    // The same with the status the caller has just taken of fd (fstat), which
    // is used as it is: the file's type and length are not asked again.
    // `prefix` (may be null): the first `prefix_length` bytes of the file,
    // read from fd by the caller, taken instead of reading them again; they
    // must stay alive until the check returns.
    uint32_t check_descriptor(int fd, const struct stat& st, const char* name, uint32_t options,
                              CheckResult* result, const unsigned char* prefix = nullptr,
                              uint32_t prefix_length = 0);
    uint32_t check_boot_descriptor(int fd, const char* name, uint32_t options, CheckResult* result);
    // Asks the running check to stop; throws 0x80000009 when none runs.
    void stop_scan();
    // Maps the kernel's result flags to the result bits, using the list
    // lengths of the running check's result.
    uint32_t result_flags(uint32_t kernel_flags) const;

    State state() const { return state_; }
    const std::string& current_name() const { return current_name_; }
    // The options of the running check (0 outside a check).
    uint32_t check_options() const { return options_; }

    // Further keys from "ovu.vnd" (the string list), for inspection.
    const std::vector<std::vector<uint8_t>>& vnd_keys() const { return vnd_list_; }
    // Reads the list of further keys from a signed "ovu.vnd"; no list when the
    // signature does not verify with the trusted key.
    void load_vnd_list(const char* path);
    void free_vnd_list();

    // The trusted key of the signature checks (binary or "0001"/"0002" text
    // form); an empty key restores the built-in default. Process-wide.
    // Throws 0x80000007 for a key that does not parse.
    static void set_trusted_key(const std::string& key);

    // The kernel options a check option word gives (files).
    static uint32_t kernel_options(uint32_t options);

private:
    uint32_t signature_answer(const char* path);
    void copy_bases_info(const void* lps);
    std::string reference_text(uint32_t reference) const;
    void scan(qivkernel::ScanObject* object, uint32_t options, CheckResult* result);
    // The end of every check, also of one that throws: the temporary files
    // are released and no check runs any more.
    void end_check();
    // The end of a check that ran through: its result bits, also in `result`.
    uint32_t finish_check(const qivkernel::ScanObject& object, CheckResult& result);
    void probe_once();
    // fd: the file open already, read through it (-1: opened by real_path).
    uint32_t check_regular(const char* real_path, const char* name, const struct stat& st,
                           uint32_t options, CheckResult* result, int fd = -1,
                           const unsigned char* prefix = nullptr, uint32_t prefix_length = 0);
    uint32_t check_boot(const char* device_path, const char* name, const struct stat& st,
                        uint32_t options, CheckResult* result);

    State state_ = kNotLoaded;
    BasesInfo info_;
    std::string current_name_;
    CheckResult* result_ = nullptr;
    uint32_t options_ = 0;
    VirusNameFunction name_function_ = nullptr;
    void* name_value_ = nullptr;
    std::vector<std::vector<uint8_t>> vnd_list_;
    bool allocators_set_ = false;
    bool probe_done_ = false;
    pid_t probe_pid_ = 0;
};

// The function the kernel calls for every message: forwards to the live
// instance's engine_callback. Throws 0x80000009 when none lives.
uint32_t engine_callback_bridge(uint32_t code, void* arg);
