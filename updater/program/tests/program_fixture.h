// In-process tests of the updater program's parts: the program logger
// pointed at a file of the test's folder (every level kept), the console
// level chosen, TMP in a folder kept for the process (the temporary folder
// is chosen once per process), and the lines of the log read back without
// their stamps.
#ifndef QIV_UPDATER_PROGRAM_TESTS_PROGRAM_FIXTURE_H
#define QIV_UPDATER_PROGRAM_TESTS_PROGRAM_FIXTURE_H

#include <string>
#include <vector>

#include "qivtest/temp_dir.h"

namespace renewixtest {

struct ProgramFixture {
    explicit ProgramFixture(int consoleLevel = 1);
    ~ProgramFixture();

    // The log lines written since the fixture was made, each "<letter>
    // <text>" (the stamp's level letter, a blank, the text).
    std::vector<std::string> logLines() const;
    // The folder TMP names for this process.
    static std::string temporaryFolder();

    qivtest::TempDir dir;
    std::string logPath;
};

}  // namespace renewixtest

#endif
