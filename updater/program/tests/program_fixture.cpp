/*
 * Points the process-wide program state at a log file in the test's own folder and back again. The
 * constructor sets TMP before it touches the logger; the destructor turns the logger away while
 * dir still exists, as members go after its body. The state is shared, so two fixtures must not
 * overlap.
 */
#include "program_fixture.h"

#include <stdlib.h>
#include <syslog.h>

#include <regex>
#include <sstream>

#include "program/program_state.h"

namespace renewixtest {

std::string ProgramFixture::temporaryFolder() {
    static qivtest::TempDir folder("renewix-tmp");
    return folder.path();
}

ProgramFixture::ProgramFixture(int consoleLevel) : dir("renewix-unit"), logPath(dir / "log") {
    setenv("TMP", temporaryFolder().c_str(), 1);
    renewix::ProgramState& state = renewix::programState();
    state.consoleLevel = consoleLevel;
    state.logger.open("Renewix", logPath, LOG_USER);
    state.logger.reopen = true;
    state.logger.set_level(9);
}

ProgramFixture::~ProgramFixture() {
    renewix::ProgramState& state = renewix::programState();
    state.logger.open("Renewix", "", LOG_USER);
    state.consoleLevel = renewix::kConsoleAll;
}

std::vector<std::string> ProgramFixture::logLines() const {
    std::vector<std::string> lines;
    std::istringstream text(qivtest::read_text(logPath));
    // Group 1 is the one character before the bracket, group 2 the text after it.
    const std::regex stamped("^\\[[^\\]]* (.)\\] (.*)$");
    for (std::string line; std::getline(text, line);) {
        std::smatch m;
        lines.push_back(std::regex_match(line, m, stamped) ? m[1].str() + " " + m[2].str()
                                                           : "? " + line);
    }
    return lines;
}

}  // namespace renewixtest
