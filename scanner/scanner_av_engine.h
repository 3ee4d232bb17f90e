// ScannerAvEngine: the scanner's side of the engine's per-object reports.
// It lets the driver beat and stop a running check, keeps the per-file list
// of detected objects, counts detections, archives and packed objects,
// tells the driver which kind of object it is looking at, and decides
// whether a cure may go ahead (after a backup of the file when a backup
// folder is set). Owned by the driver; not copyable.
#ifndef QIV_SCANNER_SCANNER_AV_ENGINE_H
#define QIV_SCANNER_SCANNER_AV_ENGINE_H

#include <string>

#include "actions/object_actions.h"
#include "scanner/engine_port.h"

class QivScanner;

class ScannerAvEngine : public EngineEvents {
public:
    // driver and engine are borrowed; the backup folder comes from the
    // driver's settings.
    ScannerAvEngine(QivScanner& driver, ScanEngine& engine);
    ScannerAvEngine(const ScannerAvEngine&) = delete;
    ScannerAvEngine& operator=(const ScannerAvEngine&) = delete;

    void on_yield() override;
    void on_object_begin(const std::string& name) override;
    void on_object_done(const std::string& name, uint32_t bits) override;
    void on_object_message(int type, const std::string& text) override;
    bool before_cure() override;

    const std::string& current_object() const { return current_object_; }

private:
    uint32_t report_kind() const;

    QivScanner& driver_;
    ScanEngine& engine_;
    QivActions_Object backup_actions_;
    std::string current_object_;
};

#endif
