// The broker's requests about the on-access monitor.
//
//   "monitor-status" -> bool            anyone: a monitor is connected
//   "root-monitor-start", "root-monitor-stop"
//                                       run the monitor's init script
//   "root-monitor-get" -> {12 settings} the settings held in memory
//   "root-monitor-set" {13 keys}        new settings: the main configuration
//                                       is rewritten, then the monitor is
//                                       restarted ("active" true) or stopped
//
// "root-monitor-set" reads and checks every value before it stores any: a
// refused request leaves the settings as they were. Texts holding a line
// break or a NUL character, and list entries holding ":", are refused: they
// would add keys to the configuration file or come back split.
//
// GlobalCfgWriter writes the main configuration through the poll loop. Its
// text is the file as it is on disk when the writer is made, with every
// "[monitor.options]" section replaced by one section of the current
// settings (all other lines kept as they are). The init script runs only
// after the new file is in place: "restart" when it was written, "stop"
// either way.
#pragma once

#include <string>

#include "ipc/dispatcher.h"
#include "middleware/global_cfg.h"
#include "middleware/string_to_file_saver.h"

namespace mw {

class MyDispatcher;

#define MW_MONITOR_METHOD(Name)                                                     \
    class Name : public ipc::Method {                                               \
    public:                                                                         \
        void execute(const ipc::Response& request, ipc::Response& answer) override; \
    };

MW_MONITOR_METHOD(MonitorStatus)
MW_MONITOR_METHOD(MonitorRootStop)
MW_MONITOR_METHOD(MonitorRootStart)
MW_MONITOR_METHOD(MonitorRootGet)
MW_MONITOR_METHOD(MonitorRootSet)

#undef MW_MONITOR_METHOD

// Registers the five requests.
void registerMonitorMethods(MyDispatcher& dispatcher);

// `fileText` with every "[monitor.options]" section (from its header to the
// next section header) replaced by one section holding the sixteen
// `options`: in place of the first such section, or appended when there is
// none.
std::string renderMonitorOptions(const std::string& fileText,
                                 const std::string (&options)[GlobalCfg::kMonitorOptionCount]);

class GlobalCfgWriter : public StringToFileSaver {
public:
    // Writes `content` over the configuration file at `target`; when done,
    // restarts the monitor (`restart`) or stops it.
    GlobalCfgWriter(const std::string& target, const std::string& content, bool restart);
    // A writer removed without its finishing work still stops the monitor
    // when it was to stop it.
    ~GlobalCfgWriter() override;
    void finish() override;

private:
    bool restart_;
    bool scriptAsked_ = false;
};

}  // namespace mw
