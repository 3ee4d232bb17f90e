// On-demand scan runs: the texts of the temporary scanner configuration and
// object list, the name patterns of the object list, and the files of a run.
//
// A run of the scanner (MyDispatcher::startOnDemandScan) gets two files in
// the temporary folder (test_seams.h), both with unpredictable names, created
// with O_EXCL|O_NOFOLLOW and mode 0600 and owned by the task owner: the
// configuration ("QIVmid..."), written by the broker and handed to the owner
// through its descriptor, and the object list ("QIVmidF..."), written by the
// child after it has taken the owner's identity, so that it lists only what
// the owner may see. With reports on, the owner's scans append to a report of
// the owner's own ("qivscanner_middleware.<uid>.log" in the reports folder,
// mode 0600), which the child prepares before it takes the owner's identity.
//
// Single thread, like the broker; the list writer also runs in the child.
#pragma once

#include <sys/types.h>

#include <ostream>
#include <string>

#include "middleware/global_cfg.h"
#include "middleware/ods_records.h"

namespace mw {

// "<key>=yes" or "<key>=no" and a line feed.
void writeYesNo(std::ostream& out, const char* key, bool value);

// The part shared by the configurations of scanner and updater runs: the
// "[path]" section (bases folder, file status cache, and the bases' trusted
// key when the main configuration names one) and the "[network]" section
// with the broker's address, each followed by an empty line.
void writeCommonConfig(std::ostream& out, const GlobalCfg& cfg);

// 1 "extended", 2 "redundant", 3 "paranoid", any other number "standard".
std::string basesSetName(int set);

// The report file of user `uid`'s scans: "qivscanner_middleware.<uid>.log"
// in the reports folder; empty when the report level is below 1.
std::string scannerReportPath(const GlobalCfg& cfg, int uid);

// The whole configuration text of a scan run of user `uid` with these
// parameters.
std::string scannerConfigText(const ODSTaskParams& params, const GlobalCfg& cfg, int uid);

// Whether the whole `text` matches the whole shell-style `pattern` ("?",
// "*" also across "/", "[...]" classes with "^", ranges and a backslash
// escape). A class without its closing "]" matches nothing.
bool wildcardMatch(const char* text, const char* pattern);

// The object-list lines for one include path (each an absolute path and a
// line feed): a path that is empty or relative gives none; a recursive path
// itself; otherwise the path when it is not a folder, the non-folder entries
// of the folder it names, or, when it does not exist, the non-folder entries
// of its folder whose names match its last component as a pattern. Entries
// are listed in name order; a name holding a line feed is left out (it would
// end its line early).
void writeScanListEntry(std::string& out, const ODSIncludeEntry& entry);

// A new name "<folder><prefix><random letters>" that nobody can guess.
std::string unpredictableTempName(const std::string& folder, const char* prefix);

// In the child, before exec: takes the identity of user `uid` with the
// group "vrusers" (the user's group `gid` when there is none): the user's
// groups (its primary group among them) and "vrusers" as supplementary
// groups, then the group, then the user, each checked, and for a user other
// than root a check that root cannot be regained. False when any step fails.
bool becomeTaskOwner(uid_t uid, gid_t gid);

// In the child, as root, before it takes the user's identity: makes `path` a
// regular file of user `uid` (group `gid`) with one link and mode 0600, for
// the user's scanner to append its report to. Whatever else holds the name
// (another user's file, a symbolic link, a second name of another file) is
// removed first; the folder is the administrator's. False when the file
// cannot be made.
bool prepareReportFile(const std::string& path, uid_t uid, gid_t gid);

}  // namespace mw
