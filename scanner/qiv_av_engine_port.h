// QivAvEnginePort: the scanner's engine seam over the real anti-virus engine
// wrapper QivAvEngine. It hands the wrapper's virtual callbacks of the
// running check to the EngineEvents of that check, turns QivAVerror into
// ScanEngineError, and sets the key the bases' signatures must verify with.
//
// The wrapper allows one live instance per process, so at most one port may
// exist at a time (a second one ends the process). One thread. Not copyable.
#ifndef QIV_SCANNER_QIV_AV_ENGINE_PORT_H
#define QIV_SCANNER_QIV_AV_ENGINE_PORT_H

#include <memory>
#include <string>

#include "scanner/engine_port.h"

class QivAvEnginePort : public ScanEngine {
public:
    QivAvEnginePort();
    ~QivAvEnginePort() override;
    QivAvEnginePort(const QivAvEnginePort&) = delete;
    QivAvEnginePort& operator=(const QivAvEnginePort&) = delete;

    void set_trusted_key(const std::string& key) override;
    void load_bases(const std::string& folder, const NameCallback& on_name,
                    int32_t bases_set) override;
    EngineBasesInfo bases_info() const override;
    // A file that is gone, unreadable or no longer a regular file when the
    // engine looks at it ends as that file's error (result bits 0x800), not
    // as an engine failure: the walk saw it a moment earlier.
    void check_file(int fd, const struct stat& st, const std::string& path, uint32_t flags,
                    EngineCheckResult& result, EngineEvents& events) override;
    void check_file_prefixed(int fd, const struct stat& st, const std::string& path,
                             const unsigned char* prefix, uint32_t prefix_length, uint32_t flags,
                             EngineCheckResult& result, EngineEvents& events) override;
    void check_boot_records(int fd, const std::string& path, uint32_t flags,
                            EngineCheckResult& result, EngineEvents& events) override;
    void stop_scan() override;

private:
    class Wrapper;
    std::unique_ptr<Wrapper> wrapper_;
};

#endif
