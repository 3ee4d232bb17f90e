// StandInEngine: a small test engine behind the scanner's engine seam. The
// tests of the walk, the results, the console and the broker link use it
// (in process, and in the test program qivscanner_standin) so that they
// control exactly what is found without generating signed bases; the
// shipped qivscanner uses the real engine.
//
// Its bases are one text file "standin.bases" in the bases folder:
//   QIVSTANDIN 1
//   date 2026-12-16
//   <kind> <name> <signature in hex>
// kind is "infected", "curable", "warning" or "suspicious"; "#" starts a
// comment line. A file contains a detection when it holds the signature's
// bytes. A curable detection is cured, when the scan flags ask for a cure
// and before_cure agrees, by overwriting each occurrence with zero bytes.
// Errors: no folder 0x80000002, no bases file 0x80000001, a malformed bases
// file 0x80000004.
#ifndef QIV_SCANNER_TESTS_STANDIN_ENGINE_H
#define QIV_SCANNER_TESTS_STANDIN_ENGINE_H

#include <string>
#include <vector>

#include "scanner/engine_port.h"

class StandInEngine : public ScanEngine {
public:
    static constexpr const char* kBasesFile = "standin.bases";

    // Its bases carry no signature: any key is accepted and changes nothing.
    void set_trusted_key(const std::string&) override {}
    void load_bases(const std::string& folder, const NameCallback& on_name,
                    int32_t bases_set) override;
    EngineBasesInfo bases_info() const override { return info_; }
    void check_file(int fd, const struct stat& st, const std::string& path, uint32_t flags,
                    EngineCheckResult& result, EngineEvents& events) override;
    void check_boot_records(int fd, const std::string& path, uint32_t flags,
                            EngineCheckResult& result, EngineEvents& events) override;
    void stop_scan() override { stop_ = true; }

private:
    struct Signature {
        enum Kind { kInfected, kCurable, kWarning, kSuspicious } kind;
        std::string name;
        std::string bytes;
    };
    void check(const std::string& path, int fd, uint64_t limit, uint32_t flags,
               EngineCheckResult& result, EngineEvents& events);

    std::vector<Signature> signatures_;
    EngineBasesInfo info_;
    bool stop_ = false;
};

#endif
