// mw::Statistics: the one statistics record of the host. Counters of the
// on-demand scans and of the monitor's checks, the last objects each of them
// examined, two options set by consoles, and derived members about the bases,
// updates and the monitor. Four event handlers count scanner, monitor and
// updater events; "get-statistics" answers the record as one struct of 23
// members and "set-statistics-opt" sets the two options. The record is kept in
// "statistics.qiv" in DirToStoreFiles: one framed event message with an empty
// name whose only value is that struct.
//
// Writing: the heartbeat (called after every iteration of the loop) writes the
// record when it has changed, through a StringToFileSaver, one write at a time
// and at most once per kMinSaveInterval. The record counts as written only
// once a write has put its file in place: a failed write (a full disk, no
// descriptor) leaves the old file and is tried again at a later beat. The exit
// sequence writes what is still unwritten (flushAtExit).
//
// Created on first use (registering its handlers and methods on the
// dispatcher and loading the file) and never destroyed. Single thread: the
// loop's.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ipc/dispatcher.h"
#include "ipc/value.h"

namespace mw {

// One entry of the schedule as the statistics need it: its next run and its
// information struct (holding "taskinfo" with the int "type").
struct ScheduledEntry {
    std::time_t next = 0;
    ipc::Value info;
};

// Where the derived members come from. The parts of the broker that keep
// these values fill them in at start-up; an empty function stands for 0.
struct StatisticsSources {
    // The extended signature count of the bases (32 bits, signed).
    std::function<int()> signaturesExtended;
    // The release time of the bases and the time of the last update.
    std::function<std::time_t()> basesTime;
    std::function<std::time_t()> lastUpdateTime;
    // The schedule's entries in ascending order of their next run, entries of
    // one run time in the schedule's own order.
    std::function<std::vector<ScheduledEntry>()> scheduledEntries;
};

// The next run of the earliest entry whose "taskinfo" holds the int "type" 1
// (an update); 0 when there is none. Entries must come in the order
// StatisticsSources::scheduledEntries gives.
std::time_t findNextUpdateTime(const std::vector<ScheduledEntry>& entries);

class Statistics {
public:
    static constexpr const char* kFileName = "statistics.qiv";
    static constexpr std::chrono::milliseconds kMinSaveInterval{1000};

    // The record; the first call registers the handlers and methods on
    // MyDispatcher (before anyone else's, so that they run first), loads the
    // file and adds the heartbeat. Throws what the registration throws.
    static Statistics& instance();

    Statistics(const Statistics&) = delete;
    Statistics& operator=(const Statistics&) = delete;

    // Adds amount to the int64 field `name`; returns the new value. Throws
    // ipc::Exception "Bad typecast into x" for a field of another type and
    // std::runtime_error "Invalid stats-filed name: <name>" for an unknown one.
    long long increment(const std::string& name, long long amount);
    // A copy of the field; std::runtime_error "Invalid stats-filed name:
    // <name>" for an unknown one.
    ipc::Value value(const std::string& name) const;
    // Sets the field (inserting it when missing) to int64 0, or to `v`.
    void setZero(const std::string& name);
    void set(const std::string& name, const ipc::Value& v);

    // The 19 stored fields, then "upd_signatures", "upd_signatures_date",
    // "upd_date" and "upd_next_time"; "mon_lastrun" is the current time while
    // a monitor is attached.
    ipc::Value makeStruct() const;

    // Sets the defaults and reads the file; never throws. The record counts as
    // unchanged only after all 19 fields were read.
    void load();
    // The heartbeat's step: starts a write of the record when it is changed,
    // no write is under way and the last attempt is at least
    // kMinSaveInterval ago. Never throws.
    void save();
    // Writes the changed record at once (waiting for the file), for the exit
    // sequence; call it after the loop's pending writes are complete. Returns
    // false when the write failed or nothing could be written.
    bool flushAtExit();

    bool changed() const { return version_ != writtenVersion_; }
    std::string path() const;

    // Sources of the derived members (see StatisticsSources).
    StatisticsSources sources;

private:
    Statistics() = default;
    void markChanged() { ++version_; }
    std::string frame() const;
    void onWriteDone(unsigned long long version, bool ok);

    std::map<std::string, ipc::Value> values_;
    // Every change counts up version_; writtenVersion_ is the version the file
    // holds (as far as the broker knows).
    unsigned long long version_ = 0;
    unsigned long long writtenVersion_ = 0;
    bool writing_ = false;
    std::chrono::steady_clock::time_point lastAttempt_{};

    friend class StatsFileSaver;
};

// Handlers of the four events the statistics count.
class ScannerScanDone : public ipc::EventHandler {
public:
    void handle(const ipc::Response& event) override;
};
class ScannerProgress : public ipc::EventHandler {
public:
    void handle(const ipc::Response& event) override;
};
class MonitorScanDone : public ipc::EventHandler {
public:
    void handle(const ipc::Response& event) override;
};
class RenewixProgress : public ipc::EventHandler {
public:
    void handle(const ipc::Response& event) override;
};

// "get-statistics" -> the struct; for a caller other than root
// "scan_last_obj" and "mon_last_obj" are empty strings (they name other
// users' files). "set-statistics-opt" name value: root only ("you have no
// permissions to execute such request").
class GetStatistics : public ipc::Method {
public:
    void execute(const ipc::Response& request, ipc::Response& answer) override;
};
class SetStatisticsOpt : public ipc::Method {
public:
    void execute(const ipc::Response& request, ipc::Response& answer) override;
};

}  // namespace mw
