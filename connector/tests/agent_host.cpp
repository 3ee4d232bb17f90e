/*
 * Plays the agent's part in tests: it loads the plug-in, records what the plug-in reports and
 * measures what stays behind. Notifications and GUI completions become entries in lists guarded by
 * a mutex, which a test reads as copies. StdoutCapture swaps descriptor 1 for a temporary file and
 * puts it back when the text is read. AgentHost must load successfully before its entry points are
 * called, and they are not to be called after unload.
 */
#include "agent_host.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace agenttest {

namespace {
// Keeps ASCII and writes '?' for anything from 128 up, so recorded lines stay plain text; a null
// pointer gives an empty string.
std::string narrow(const wchar_t* w) {
    std::string s;
    for (; w && *w; ++w) s.push_back(*w < 128 ? static_cast<char>(*w) : '?');
    return s;
}
int count_entries(const char* folder) {
    DIR* d = ::opendir(folder);
    if (d == nullptr) return -1;
    int n = 0;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    // With descriptors 0, 1 and 2 open, the listing also shows the one opendir holds: 4 entries,
    // result 3. A folder that cannot be opened gives -1.
    return n - 1;  // the folder's own descriptor
}
}  // namespace

// Offers no further interface, and clears the output so that a caller never reads an old pointer.
bool RecordingNotifier::QueryInterface(VRSTD::VRSTD_IID, void** ppObject) {
    if (ppObject) *ppObject = nullptr;
    return false;
}
RecordingNotifier::~RecordingNotifier() {
    // Writes through the pointer given to watch, so the watched bool must outlive the notifier.
    if (alive_) *alive_ = false;
}
void RecordingNotifier::record(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(text);
}
std::vector<std::string> RecordingNotifier::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy is made under the lock, so a test can walk through it while other threads go on
    // recording.
    return calls_;
}
void RecordingNotifier::NotifyTaskState(const wchar_t* id, VRCONN::TskState s, VRPAR::Params*,
                                        VRSTD::precise_time_t) {
    record("task " + narrow(id) + " " + std::to_string(s));
}
void RecordingNotifier::NotifyTaskCompletion(const wchar_t* id, int p, VRSTD::precise_time_t) {
    record("completion " + narrow(id) + " " + std::to_string(p));
}
void RecordingNotifier::NotifyAppState(VRCONN::AppState s, VRPAR::Params*, VRSTD::precise_time_t) {
    record("app " + std::to_string(s));
}
void RecordingNotifier::PublishEvent(const wchar_t* type, VRPAR::Params*, VRSTD::precise_time_t) {
    record("event " + narrow(type));
}
void RecordingNotifier::NotifyAppPropertiesChanged(VRSTD::precise_time_t) {
    record("props");
}
void RecordingNotifier::NotifyRtpState(VRCONN::AppRtpState s, int e) {
    record("rtp " + std::to_string(s) + " " + std::to_string(e));
}

bool RecordingGuiCall::QueryInterface(VRSTD::VRSTD_IID, void** ppObject) {
    if (ppObject) *ppObject = nullptr;
    return false;
}
void RecordingGuiCall::CompleteGuiCall(long result, long reserved, VRERR::Error* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the code is kept, not the error object, so a completion can be read after that object
    // is gone.
    completions_.push_back({result, reserved, error ? error->GetCode() : 0});
}
std::vector<RecordingGuiCall::Completion> RecordingGuiCall::completions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return completions_;
}

StdoutCapture::StdoutCapture() {
    char name[] = "/tmp/agentout.XXXXXX";
    const int fd = ::mkostemp(name, O_CLOEXEC);
    path_ = name;
    // Text buffered before the capture must go to the old output; without the flush it would end
    // up in the file.
    std::fflush(stdout);
    // The lower bound of 3 keeps the saved copy off the standard descriptors.
    saved_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    ::dup2(fd, 1);
    ::close(fd);
}
std::string StdoutCapture::text() {
    if (saved_ >= 0) {
        // Flushed while descriptor 1 is still the file, otherwise the last buffered text would go
        // to the real output and be missing here.
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        // Marks the capture as ended: a second call, or the destructor after a read, just returns
        // the stored text.
        saved_ = -1;
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        text_ = s.str();
        ::unlink(path_.c_str());
    }
    return text_;
}
StdoutCapture::~StdoutCapture() {
    // Restores standard output when a test leaves early without reading the text.
    text();
}

bool AgentHost::load(const std::string& path) {
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        error_ = ::dlerror();
        return false;
    }
    init_ = reinterpret_cast<VRCONN_Init_t>(::dlsym(handle_, "VRCONN_Init"));
    deinit_ = reinterpret_cast<VRCONN_Deinit_t>(::dlsym(handle_, "VRCONN_Deinit"));
    create_ =
        reinterpret_cast<VRCONN_CreateConnector_t>(::dlsym(handle_, "VRCONN_CreateConnector"));
    if (!init_ || !deinit_ || !create_) {
        error_ = "entry point missing";
        // A module lacking an entry point is not kept loaded, so a false result leaves no handle
        // behind.
        unload();
        return false;
    }
    return true;
}

void AgentHost::unload() {
    if (handle_ != nullptr) ::dlclose(handle_);
    // Cleared so that the destructor does not close the same handle again after an explicit
    // unload.
    handle_ = nullptr;
}

VRCONN::Connector* AgentHost::create(VRERR::Error** error) {
    VRCONN::Connector* c = nullptr;
    *error = nullptr;
    create_(nullptr, nullptr, &c, error);
    return c;
}

int open_descriptors() {
    return count_entries("/proc/self/fd");
}
int thread_count() {
    // The task folder lists threads, not descriptors, so the one that count_entries subtracts is
    // added back: 3 threads give 2, then 3.
    return count_entries("/proc/self/task") + 1;
}

}  // namespace agenttest
