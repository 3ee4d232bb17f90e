// The test agent: loads libagentlink as the administration agent does
// (dlopen with RTLD_NOW | RTLD_LOCAL, the three entry points by name),
// follows the agent's order of calls, and provides a recording, thread-safe
// notifier and GUI call. Standard output of the plug-in can be captured.
// Tests only.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "vrconn.h"

namespace agenttest {

// One notification or completion, written as text ("rtp 4 0",
// "task <id> <state>", "gui <result> <code or 0>").
class RecordingNotifier : public VRSTD::VRBaseImpl<VRCONN::Notifier> {
public:
    bool QueryInterface(VRSTD::VRSTD_IID iid, void** ppObject) override;
    void NotifyTaskState(const wchar_t* taskId, VRCONN::TskState state, VRPAR::Params* body,
                         VRSTD::precise_time_t time) override;
    void NotifyTaskCompletion(const wchar_t* taskId, int percent,
                              VRSTD::precise_time_t time) override;
    void NotifyAppState(VRCONN::AppState state, VRPAR::Params* body,
                        VRSTD::precise_time_t time) override;
    void PublishEvent(const wchar_t* type, VRPAR::Params* body,
                      VRSTD::precise_time_t time) override;
    void NotifyAppPropertiesChanged(VRSTD::precise_time_t time) override;
    void NotifyRtpState(VRCONN::AppRtpState state, int error) override;
    std::vector<std::string> calls() const;
    bool alive() const { return alive_ != nullptr && *alive_; }
    // *alive is set false when the notifier is destroyed.
    void watch(bool* alive) {
        alive_ = alive;
        *alive = true;
    }

protected:
    ~RecordingNotifier() override;

private:
    void record(const std::string& text);
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    bool* alive_ = nullptr;
};

class RecordingGuiCall : public VRSTD::VRBaseImpl<VRCONN::GuiCall> {
public:
    struct Completion {
        long result;
        long reserved;
        long error_code;  // 0: no error object
    };
    bool QueryInterface(VRSTD::VRSTD_IID iid, void** ppObject) override;
    void CompleteGuiCall(long result, long reserved, VRERR::Error* error) override;
    std::vector<Completion> completions() const;

protected:
    ~RecordingGuiCall() override = default;

private:
    mutable std::mutex mutex_;
    std::vector<Completion> completions_;
};

// Redirects standard output (descriptor 1) to a file until text() is read
// or the capture ends.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    // Ends the capture and returns what was written.
    std::string text();

private:
    int saved_ = -1;
    std::string path_;
    std::string text_;
};

// The loaded plug-in.
class AgentHost {
public:
    // Loads the module; false when it cannot be loaded (error() says why).
    bool load(const std::string& path);
    // Unloads it (dlclose).
    void unload();
    ~AgentHost() { unload(); }

    int init() { return init_(); }
    int deinit() { return deinit_(); }
    // The agent's creation: a connector, or null with *error set.
    VRCONN::Connector* create(VRERR::Error** error);
    void create_raw(VRCONN::Connector** ppConnector, VRERR::Error** ppError) {
        create_(nullptr, nullptr, ppConnector, ppError);
    }
    const std::string& error() const { return error_; }
    void* handle() const { return handle_; }

private:
    void* handle_ = nullptr;
    std::string error_;
    VRCONN_Init_t init_ = nullptr;
    VRCONN_Deinit_t deinit_ = nullptr;
    VRCONN_CreateConnector_t create_ = nullptr;
};

// Descriptors and threads of this process (from /proc/self), to show that
// nothing outlives the plug-in.
int open_descriptors();
int thread_count();

// The error code of an error object thrown by f (0: none thrown); the error
// is released.
template <class F>
long error_of(F&& f, std::wstring* argument = nullptr) {
    try {
        f();
    } catch (VRERR::Error* e) {
        const long code = e ? e->GetCode() : -1;
        if (e && argument) *argument = e->GetArgument();
        if (e) e->Release();
        return code;
    }
    return 0;
}

}  // namespace agenttest
