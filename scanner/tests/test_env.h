// Test helpers of the scanner: the test engine's signatures and bases, and
// the scanner run of the shared test support (qivtest::ScannerEnv) over them
// with the program under test (QIVSCANNER_PATH).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qivtest/scanner_env.h"
#include "qivtest/temp_dir.h"

namespace scantest {

inline const std::string kEicar =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
inline const std::string kCurableSig = "QIV-CURABLE-TEST-SIGNATURE";
inline const std::string kWarningSig = "QIV-WARNING-TEST-SIGNATURE";
inline const std::string kSuspiciousSig = "QIV-SUSPICIOUS-TEST-SIGNATURE";

inline std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

inline void write_file(const std::string& path, const std::string& text) {
    qivtest::write_text(path, text);
}

inline std::string read_file(const std::string& path) {
    return qivtest::read_text(path);
}

inline bool exists(const std::string& path) {
    return qivtest::exists_nofollow(path);
}

inline std::string standin_bases() {
    return "QIVSTANDIN 1\ndate 2026-12-01\ninfected EICAR-Test-File " + hex(kEicar) +
           "\ncurable Curable-Test " + hex(kCurableSig) + "\nwarning Warning-Test " +
           hex(kWarningSig) + "\nsuspicious Suspicious-Test " + hex(kSuspiciousSig) + "\n";
}

using qivtest::RunResult;
using qivtest::TempDir;

// The scanner under test over the test engine's bases (bases/standin.bases);
// tests change single values of `keys` before write_config().
class ScanEnv : public qivtest::ScannerEnv {
public:
    ScanEnv() : ScannerEnv(QIVSCANNER_PATH) {
        write_file(dir / "bases/standin.bases", standin_bases());
    }
};

}  // namespace scantest
