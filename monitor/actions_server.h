// The actions process: a forked process that serves the service "actions"
// on a UNIX socket in a private folder, and applies the configured action to
// a checked file ("Make_Action") or tells whether a file carries a valid
// signature ("Check_Sign"). The monitor never touches infected files in its
// own process.
//
// Actions_Server lives in the monitor, one per pass: start() forks the
// actions process, stop() ends it and removes its socket and folder. The
// forked process keeps its own copy of the server (the owner of the context
// it serves) and serves one request at a time. Single-threaded.
#ifndef QIV_MONITOR_ACTIONS_SERVER_H
#define QIV_MONITOR_ACTIONS_SERVER_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "actions/object_actions.h"
#include "log/qivlog.h"
#include "monitor/monitor_config.h"

struct RpcContext;

inline constexpr char kActionsService[] = "actions";
inline constexpr char kMakeActionMethod[] = "Make_Action";
inline constexpr char kCheckSignMethod[] = "Check_Sign";

// What "Make_Action" carries about a check result. Several names are
// separated by single blanks; empty means none. `dev` and `ino` are the
// identity of the file as it was checked (both 0: unknown).
struct ActionRecord {
    std::uint32_t first = 0;
    std::uint32_t code = 0;
    std::string warnings, viruses, suspicious, cured;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
};

// Result words of "Make_Action". 12 is what the client reports for a call
// that ended without a reply.
enum : std::uint16_t {
    kActionDone = 0,      // the action ran, or none is configured
    kActionFileGone = 1,  // the file cannot be examined
    kActionInvalid = 2,   // the configured action word is unknown
    kActionFailed = 3,    // the action failed
    kActionRefused = 4,   // the file is no longer the one checked
    kActionInternal = 5,  // anything else went wrong
    kActionNoReply = 12,
};

// Reports each finished action to the monitor's log at level 3.
class Actions_Object_impl : public QivActions_Object {
public:
    Actions_Object_impl(const MonitorConfig& config, QivLog& logger);
    void report(const Report& record) override;

private:
    const MonitorConfig& config_;
    QivLog& logger_;
};

class Actions_Server {
public:
    Actions_Server();
    virtual ~Actions_Server();
    Actions_Server(const Actions_Server&) = delete;
    Actions_Server& operator=(const Actions_Server&) = delete;

    // Forks the actions process serving on `socket_path`; true once it
    // serves. Only connections of root (of this process's user when it is
    // not root) are accepted.
    bool start(const MonitorConfig& config, QivLog& logger, const std::string& socket_path);
    // Ends the actions process (SIGRTMIN+3, SIGKILL after the library's stop
    // limit) and removes its socket and the socket's private folder.
    void stop();

    // The actions process's id while it runs, else 0.
    pid_t process_id() const;
    const std::string& socket_path() const { return socket_path_; }

    // "Make_Action" on `path` (in the actions process): the result word.
    std::uint16_t perform(const std::string& path, const ActionRecord& record);
    // Runs one configured action on `path`; the result word.
    std::uint16_t run_action(const std::string& path, const std::vector<ActionEntry>& entries,
                             const VRPARAM::Action& setting, const QivActions::FileId* checked);

    // In the actions process, before the service library closes the
    // descriptors the process inherited: logs through a logger of its own
    // (same destination, formats and level), so that no log write reaches a
    // descriptor number the library reuses for a connection.
    void use_own_logger();

    // Used by the actions process's exit hook.
    RpcContext* context() const { return context_; }
    void forget_context() { context_ = nullptr; }

private:
    RpcContext* context_ = nullptr;
    std::string socket_path_;
    const MonitorConfig* config_ = nullptr;
    QivLog* logger_ = nullptr;
    SmartPtr<QivLog> own_logger_;
    std::unique_ptr<Actions_Object_impl> actions_;
    bool registered_ = false;
};

// Whether `path` lies below `folder` (or is it) on whole path components.
bool path_is_below(const std::string& path, const std::string& folder);

// A fresh socket path in a new private folder (mode 0700) below the folder
// of "TMP", "TEMP" or "/tmp" (the first this process may read and write).
// False with errno set when the folder cannot be made or the name does not
// fit `size`.
bool make_temp_socket_name(char* buffer, std::size_t size);

struct RpcBuffer;
struct RpcDecoder;
// The next text of a body; empty when absent.
std::string decode_text(const RpcDecoder* dec, RpcBuffer* body);
// Reads the body of a "Make_Action" request: the path and the record (an
// absent text is empty; a body without the identity leaves it 0).
void decode_action_request(const RpcDecoder* dec, RpcBuffer* body, std::string* path,
                           ActionRecord* record);

// "Check_Sign": 1 when the file carries a valid signature, else 0.
std::uint16_t check_sign(const std::string& path);

#endif
