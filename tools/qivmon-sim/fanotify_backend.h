// The fanotify back end of qivmon-sim: real opens, executions, writes,
// removals and renames in the marked folders of this kernel become device
// requests, and the daemon's verdicts answer the opens.
//
// A content group (FAN_CLASS_CONTENT) marks every folder of the trees with
// FAN_OPEN_PERM, FAN_OPEN_EXEC_PERM and FAN_CLOSE_WRITE on their children; a
// notification group (FAN_REPORT_DFID_NAME) marks them for removals, renames
// and new subfolders, which are marked in turn. Opens become OPEN and EXEC
// requests, held until the daemon's answer, the time-out (then allowed) or
// the close of the device (then allowed); writes closed become CLOSE
// requests, removals UNLINK and renames RENAME (one for the old name, one for
// the new), whose answers are read and dropped.
//
// Opens are allowed at once, without a request, while no daemon holds the
// device open for writing, for the stand-in's own process tree, for the
// daemon's process and its descendants, for processes made trusted by 0x4B10
// or exempt by 0x4B11 (for as long as that process lives), for paths outside
// the folders and when 65536 requests are already waiting.
//
// Needs root (CAP_SYS_ADMIN). One per stand-in; its thread reads the groups;
// the hooks may be called from any thread.
#ifndef QIV_TOOLS_QIVMON_SIM_FANOTIFY_BACKEND_H
#define QIV_TOOLS_QIVMON_SIM_FANOTIFY_BACKEND_H

#include <memory>
#include <string>
#include <vector>

#include "device.h"

namespace qivsim {

struct FanotifyOptions {
    std::vector<std::string> folders;  // the trees to protect
    int timeout_ms = 30000;            // how long an open waits for a verdict
    // Folders never marked nor asked about, by their real paths: the
    // stand-in's own mount (an open of the device asked about would make the
    // daemon check, and read, its own device).
    std::vector<std::string> skip;
};

// Creates the groups, marks the trees and starts the back end's thread.
// Returns null with *error set when the kernel refuses a group or a folder
// cannot be marked. Without the notification group (an older kernel) the back
// end runs, and *error names what is missing.
std::unique_ptr<Backend> start_fanotify_backend(const FanotifyOptions& options, std::string* error);

}  // namespace qivsim

#endif  // QIV_TOOLS_QIVMON_SIM_FANOTIFY_BACKEND_H
