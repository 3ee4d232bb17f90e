// ConsoleLine: the terminal side of a scan: one progress line that is
// overwritten in place (file names, a spinner), full lines for results,
// and the matching report lines written through the logger. Borrowed
// configuration and logger; one thread.
#ifndef QIV_SCANNER_CONSOLE_LINE_H
#define QIV_SCANNER_CONSOLE_LINE_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "scanner/scanner_config.h"

class QivLog;

class ConsoleLine {
public:
    ConsoleLine() = default;
    // out: where lines go (standard output in the program).
    void setup(const ScannerConfig* config, QivLog* log, std::FILE* out = stdout);

    void clearLine();
    void printLine(const std::string& text, bool transient);
    void spin(bool flush);
    void currentFile(const std::string& path);
    void containerObject(const std::string& object, uint32_t kind, const std::string& name);
    void objectResult(const std::string& object, uint32_t kind, const std::string& virus,
                      uint32_t bits);
    void fileResult(uint32_t bits, uint32_t kind);

private:
    void put(const std::string& text);
    // The file of currentFile, escaped for lines and the report.
    const std::string& current_file();

    const ScannerConfig* config_ = nullptr;
    QivLog* log_ = nullptr;
    std::FILE* out_ = stdout;
    std::string current_path_;
    std::string current_file_;
    bool current_escaped_ = true;
    std::size_t length_ = 0;
    bool ended_ = true;
    bool object_line_ = false;
    int phase_ = 0;
};

#endif
