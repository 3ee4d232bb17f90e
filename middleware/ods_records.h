// On-demand scan tasks: their scan parameters, the record the broker keeps
// per task, and the struct forms in which the protocol carries them.
//
// parseODSTaskParams reads the parameter struct of "ods-add" and
// "ods-change" field by field and throws ipc::Exception at the first key that
// is missing or of the wrong type (the fields read before it keep their new
// values: callers that must change nothing parse into a copy). Paths, folders
// and masks end up in the scanner's line-oriented configuration, so a line
// break or NUL in any of them, and a ":" in a folder or mask (the list
// separator there), is refused as well.
//
// Sizes are bounded (value_bounds.h): the whole struct, its "ext" and every
// path, folder and mask; a value over a bound is refused before anything
// changes.
//
// The formatters only read and never throw. Single thread, like the broker.
#pragma once

#include <ctime>
#include <list>
#include <memory>
#include <string>

#include "ipc/response.h"
#include "ipc/value.h"

namespace mw {

class WriteSocket;

struct ODSIncludeEntry {
    std::string path;
    bool recurse = false;
};

struct ODSTaskParams {
    std::list<ODSIncludeEntry> include;
    std::list<std::string> exclude_dirs;
    std::list<std::string> exclude_mask;
    ipc::Value ext;
    int groups = 0;
    bool heuristic = false;
    bool follow_symlinks = false;
    bool ask_gui = false;
    bool cure = false;
    bool remove_on_curefail = false;
    bool vcache = false;
    bool localfs = false;
    int bases = 0;
};

struct ODSCurrentFile {
    std::string name;
    long long size = 0;
    std::time_t started = 0;
};

struct WarnFileRecord {
    // Adds a reported name by result code: 4, 16 and 32 to the virus names
    // (unless it equals the last one there), 64 to the warnings, 128 to the
    // suspicious names; other codes and an empty name add nothing.
    void addName(const std::string& reported, int code);

    std::string name;
    int res = 0;
    std::time_t when = 0;
    std::list<std::string> warn;
    std::list<std::string> virus;
    std::list<std::string> susp;
};

enum ODSStatus { Starting = 0, Running = 1, Paused = 2, Asking = 3, Completed = 4, Stopped = 5 };
enum ODSWantedState { WantPause = 0, WantStop = 1, WantRun = 2 };

struct ODSInfo {
    ODSInfo() : ask_event(ipc::Response::RT_EVENT, "scanner_ask_cure", "") {}

    // scanned_files * 100 / total_files; 0 when total_files is not positive.
    double percent() const;
    // Removes the run's temporary files through the dispatcher's record of
    // them and empties the list.
    void removeTempFiles();
    // Empties the prepared cure question, then adds the last warning record
    // to it when there is one.
    void refreshAskList();

    ODSTaskParams task;
    std::time_t start_time = 0;
    std::time_t finish_time = 0;
    int total_dirs = 0;
    int total_files = 0;
    int scanned_files = 0;
    int scanned_objects = 0;
    long long total_size = 0;
    long long scanned_size = 0;
    ODSCurrentFile current;
    std::list<WarnFileRecord> warn_files;
    int status = Stopped;
    bool failure = false;
    bool finished = false;
    int wanted_state = WantRun;
    int id = 0;
    int uid = 0;
    int gid = 0;
    int pid = 0;
    WriteSocket* connection = nullptr;  // not owned
    ipc::Response ask_event;
    std::list<std::string> temp_files;
};

using ODSInfoPtr = std::shared_ptr<ODSInfo>;

void parseODSTaskParams(const ipc::Value& value, ODSTaskParams& params);
// Throws ipc::Exception when task parameters (in the shape parseODSTaskParams
// reads; missing keys and other types are left to it) are too large: the
// whole value ("<what> is too large, ..."), its "ext", or one of its paths,
// folders or masks.
void checkODSTaskBounds(const ipc::Value& value, const char* what);
ipc::Value formatODSTaskParams(const ODSTaskParams& params);
ipc::Value formatIncludeEntry(const ODSIncludeEntry& entry);
ipc::Value formatCurrentFile(const ODSCurrentFile& current);
ipc::Value formatWarnFile(const WarnFileRecord& record);
ipc::Value formatODSInfo(const ODSInfo& task);
ipc::Value formatTaskKey(const ODSInfo& task);

}  // namespace mw
