// The result code of one file check: what the engine server answers for a
// file and what the monitor's queue, its console and the actions process
// act on. The numbers travel in the engine server's reply and in the actions
// process's "Make_Action" request.
#pragma once

namespace qivresult {

enum class ResultCode : int {
    kClean = 0,
    kInfected = 1,
    kCured = 2,
    kCureFailed = 3,
    kIoError = 4,  // not processed and not cured: the file could not be read
    kWarning = 5,
    kSuspicious = 6,
    kProtected = 7,
    kCorrupted = 8,
    kDeleted = 9,
    kError = 10,
};

constexpr int to_int(ResultCode code) {
    return static_cast<int>(code);
}

// The report name of a code: "INFECTED", "CURED", "CUREFAILED", "WARNING",
// "SUSPICION", "PROTECTED", "CORRUPTED", "ERROR"; "OK" for any other code.
const char* result_name(int code);

// Whether the verdict for a file with this result denies it: infected, not
// cured, a warning or a suspicion.
constexpr bool denies_access(int code) {
    return code == to_int(ResultCode::kInfected) || code == to_int(ResultCode::kCureFailed) ||
           code == to_int(ResultCode::kWarning) || code == to_int(ResultCode::kSuspicious);
}

}  // namespace qivresult
