// The narrow seam between the scanner and the anti-virus engine wrapper.
//
// The scanner needs only this of the engine: trust a key for the bases'
// signatures, load the bases (reporting every known virus name on request),
// tell the bases information, check a regular file or the boot records of a
// device while reporting every object it meets through EngineEvents, and
// stop a running check. An engine implementation translates its own
// callback messages into the calls of EngineEvents, in the order the engine
// meets the objects:
//   on_object_message(0, name)        a new object begins (it becomes current)
//   on_object_begin(name)             the same, from the other kernel message
//   on_object_message(1..5, detection name)  infected, cured, cure failed,
//                                     warning, suspicious (of the current object)
//   on_object_message(6, packer) / (7, archive type)  a container was found
//   before_cure()                     asked before curing the current object
//   on_object_done(name, result bits) the final result of one object
//   on_yield()                        now and then while working
// and fills CheckResult with the bits of the whole file.
//
// One engine per process, used from one thread.
#ifndef QIV_SCANNER_ENGINE_PORT_H
#define QIV_SCANNER_ENGINE_PORT_H

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// An engine failure: one 32-bit code 0x80000000 + n (see
// scan_result::engine_error_text).
struct ScanEngineError {
    enum : uint32_t {
        kUnexpected = 0x80000000u,
        kFilesNotFound = 0x80000001u,
        kFolderNotFound = 0x80000002u,
        kBadFormat = 0x80000003u,
        kCorruptedBase = 0x80000004u,
        kScanError = 0x8000000Fu,
    };
    uint32_t code = kUnexpected;
};

struct EngineBasesInfo {
    uint32_t records = 0;
    uint16_t year = 0;
    uint16_t month = 0;
    uint16_t day = 0;
};

struct EngineCheckResult {
    uint32_t bits = 0;
    std::vector<std::string> infected;
    std::vector<std::string> cured;
    std::vector<std::string> warning;
    std::vector<std::string> suspicious;
};

// Receiver of the engine's reports about the objects of the running check.
class EngineEvents {
public:
    enum MessageType : int {
        kObjectName = 0,
        kMsgInfected = 1,
        kMsgCured = 2,
        kMsgCureFailed = 3,
        kMsgWarning = 4,
        kMsgSuspicious = 5,
        kMsgPacked = 6,
        kMsgArchive = 7,
    };
    virtual ~EngineEvents() = default;
    virtual void on_yield() = 0;
    virtual void on_object_begin(const std::string& name) = 0;
    virtual void on_object_done(const std::string& name, uint32_t bits) = 0;
    virtual void on_object_message(int type, const std::string& text) = 0;
    // True lets the engine cure the current object.
    virtual bool before_cure() = 0;
};

class ScanEngine {
public:
    using NameCallback = std::function<void(const std::string& name)>;

    virtual ~ScanEngine() = default;
    // Replaces the public key the signatures of the bases must verify with
    // (empty: the engine's built-in key) for later loads. Throws
    // ScanEngineError kBadFormat for a key that does not parse.
    virtual void set_trusted_key(const std::string& key) = 0;
    // Loads the bases of the set (0 standard, 1 extended) from the folder;
    // calls on_name (when given) with every virus name the bases know.
    // Throws ScanEngineError: kFilesNotFound, kFolderNotFound or another code.
    virtual void load_bases(const std::string& folder, const NameCallback& on_name,
                            int32_t bases_set) = 0;
    // The information of the loaded bases.
    virtual EngineBasesInfo bases_info() const = 0;
    // Checks the regular file open on fd with the scan flags, reporting to
    // events; st is the status the caller has just taken of fd (the engine
    // does not ask again), path the name the file is reported under. The
    // engine reads (and cures) what the descriptor holds, never what the name
    // holds by now; fd stays the caller's. Throws ScanEngineError.
    virtual void check_file(int fd, const struct stat& st, const std::string& path, uint32_t flags,
                            EngineCheckResult& result, EngineEvents& events) = 0;
    // The same when the caller has read the first prefix_length bytes of fd
    // already: an engine that can takes them instead of reading them again.
    // They stay alive until the call returns.
    virtual void check_file_prefixed(int fd, const struct stat& st, const std::string& path,
                                     const unsigned char* prefix, uint32_t prefix_length,
                                     uint32_t flags, EngineCheckResult& result,
                                     EngineEvents& events) {
        (void)prefix, (void)prefix_length;
        check_file(fd, st, path, flags, result, events);
    }
    // The same for the boot records of the block or character device on fd.
    virtual void check_boot_records(int fd, const std::string& path, uint32_t flags,
                                    EngineCheckResult& result, EngineEvents& events) = 0;
    // Asks the running check to end as soon as possible (from inside a callback).
    virtual void stop_scan() = 0;
};

// Makes the engine the program uses.
using ScanEngineFactory = std::function<std::unique_ptr<ScanEngine>()>;

// The engine of the program: each program links exactly one definition
// (the real engine for qivscanner, a test engine for the test programs).
std::unique_ptr<ScanEngine> make_scan_engine();

#endif
