// The on-access monitor's configuration: its sections of the main
// configuration file ("network", "monitor.actions", "locale",
// "monitor.report", "monitor.path", "path", "monitor.options") read into
// typed members named after their keys, with defaults, after a check that
// these sections hold only keys the monitor knows ("path" also holds keys of
// other programs and accepts any). Sections of other programs are ignored.
//
// Created by start-up on every pass and shared by counted reference
// (SmartPtr<MonitorConfig>); read once, then only read. One thread.
#ifndef QIV_MONITOR_MONITOR_CONFIG_H
#define QIV_MONITOR_MONITOR_CONFIG_H

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "smartptr.h"

class MonitorConfig : public VRSmartObject, public QivConfig::Config {
public:
    // Storage type 0 (a file), the configuration file, strict check on.
    explicit MonitorConfig(const std::string& file);
    ~MonitorConfig() override;

    // Reads the file into the members. Throws QivConfig::ConfigError on the
    // first problem: code 7 for a file
    // that cannot be opened, 1 "unknown parameter found", 2 for a value of
    // the wrong kind. Members read before the failure keep their values.
    void read();

    // "network"
    std::string middlewareaddress;
    // "monitor.actions"
    VRPARAM::Action onsuspicion, onwarning, onprotected, oninfected, oncorrupted, onerror, oncured;
    // "locale"
    std::string passwordmessage, filteredbynamemessage, filteredbymimemessage, curedmessage,
        errormessage, suspiciousmessage, dateformat, infectedmessage, timeformat, corruptedmessage;
    // "monitor.report"
    bool append = true;
    bool showok = false;
    int32_t reportlevel = 3;
    std::string reportfilename;
    // "monitor.path"
    std::string pidfile;
    std::string backuppath;
    // "path" (its backuppath is a member of its own)
    std::string userfile, avspidpath, path_backuppath, updateserversfile, temppath, vcachedbfile,
        basespath, localsocketpath;
    // "monitor.options"
    std::vector<std::string> excludedirs, includedirs, excludemask;
    bool selfextarchives = true;
    int32_t hashtype = 0;  // 0 md5, 1 crc32
    uint32_t filecachesize = 2000;
    bool packed = true, archives = true, mailbases = true;
    int32_t useavbasesset = 0;  // 0 standard, 1 extended
    bool mailplain = true, cure = false, heuristic = true;
    uint32_t kernelcachesize = 0;
    uint32_t checkfileslimit = 10;
    bool vcache = false;

    // Own fields, set by start-up, the console and the monitor core.
    bool restart = false;
    int32_t scan_mask = 0;
    std::string config_file_path;
};

#endif  // QIV_MONITOR_MONITOR_CONFIG_H
