// MyDispatcher: the broker's registry of methods, event handlers and
// sentinels (an ipc::Dispatcher) and its per-iteration step. Created on first
// use, which reads the configuration into its GlobalCfg; lives until the
// process ends.
//
// So far it holds the configuration and the list of temporary files the
// broker made; sessions, tasks and children join it as the broker grows.
// Single thread.
#pragma once

#include <list>
#include <string>

#include "ipc/dispatcher.h"
#include "middleware/global_cfg.h"
#include "middleware/manager.h"

namespace mw {

class MyDispatcher : public ipc::Dispatcher, public Manager::Callback {
public:
    // Throws what GlobalCfg throws (on the first call only).
    static MyDispatcher& instance();

    // The per-iteration step of the loop.
    void tick() override {}

    // Records a temporary file of a run, removed by removeTempFiles.
    void addTempFile(const std::string& path) { tempFiles.push_back(path); }
    // Removes every recorded temporary file (a missing one is no error).
    void removeTempFiles();

    GlobalCfg cfg;

private:
    MyDispatcher() = default;
    std::list<std::string> tempFiles;
};

}  // namespace mw
