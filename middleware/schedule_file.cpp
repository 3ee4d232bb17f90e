/*
 * Turns the scheduler's entries into one framed message and back, and drives the runs from the
 * heartbeat. Saving goes from scheduleText through saveSchedule to saveToFile. Loading passes file
 * blocks to a reader that hands complete messages to SchedLoadAction, which inserts into the same
 * scheduler. A beat first serves the requested ids, then makes a due pass if a new period has
 * begun, and saves when that pass ran something.
 */
#include "middleware/schedule_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <set>

#include "ipc/response.h"
#include "middleware/global_cfg.h"
#include "middleware/sched_records.h"
#include "middleware/test_seams.h"
#include "net/clock.h"

namespace mw {

std::string scheduleText(const Scheduler& scheduler) {
    ipc::Response message(ipc::Response::RT_EVENT, "", "");
    scheduler.forEach([&message](const Scheduler::Action& entry) {
        // One entry that cannot be written is left out; the others are
        // still saved.
        try {
            const int type = schedTaskType(entry);
            if (type == kSchedTypeStop) return;
            ipc::Value record{ipc::TypeTrait<ipc::Value::Struct>()};
            record.insert(EveryToValue2(entry), "every");
            record.insert(ipc::Value(static_cast<long>(entry.next)), "start");
            record.insert(ipc::Value(entry.id), "id");
            record.insert(entry.info["taskinfo"], "taskinfo");
            if (type == kSchedTypeScan) record.insert(entry.info["odsid"], "odsid");
            record.insert(entry.info["uid"], "uid");
            record.insert(entry.info["gid"], "gid");
            // The record joins the message only once complete, so a throw on a missing key leaves
            // no partial record behind.
            message.values.push_back(std::move(record));
        } catch (const std::exception& e) {
            std::cerr << "middleware: schedule entry " << entry.id << " is not saved: " << e.what()
                      << std::endl;
        }
    });
    std::string out;
    ipc::response_to_protocol(message, out);
    return out;
}

void SchedLoadAction::execute(ipc::Response message) {
    for (const ipc::Value& record : message.values) {
        try {
            Scheduler::Action entry;
            entry.id = record["id"];
            entry.info = ipc::Value{ipc::TypeTrait<ipc::Value::Struct>()};
            entry.info.insert(record["taskinfo"], "taskinfo");
            const int type = schedTaskType(entry);
            // The type is read from "taskinfo", which therefore has to be inserted first.
            if (type == kSchedTypeScan) entry.info.insert(ipc::Value(-1), "odsid");
            entry.info.insert(record["uid"], "uid");
            entry.info.insert(record["gid"], "gid");
            const ipc::Value& every = record["every"];
            // An interval has no "min", so reading it throws and the handler takes the value as an
            // int. A pattern with hour 24 also lands there, fails the int conversion and is
            // counted as skipped.
            try {
                const int min = every["min"];
                const int hour = every["hour"];
                const int wday = every["wday"];
                const int mday = every["mday"];
                const int month = every["month"];
                scheduler_.nextTime(entry, min, hour, wday, mday, month);
            } catch (const ipc::Exception&) {
                entry.every = static_cast<int>(every);
            }
            // Replaces the time nextTime computed from the present, as the fixed fields of a
            // pattern are read back from this value. It may lie in the past: a daily entry three
            // days behind runs once at the first due pass, then moves beyond now.
            entry.next = static_cast<long>(record["start"]);
            Scheduler::checkTime(entry.next);
            scheduler_.insert(entry);
        } catch (...) {
            // Catches everything because Scheduler::StringError does not derive from
            // std::exception.
            ++skipped;
        }
    }
}

int loadScheduleFile(Scheduler& scheduler, const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    SchedLoadAction action(scheduler);
    ipc::Helper reader(&action);
    bool damaged = false;
    char block[1024];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            damaged = damaged || n < 0;
            break;
        }
        if (!reader.put(block, static_cast<int>(n))) {
            damaged = true;
            break;
        }
    }
    ::close(fd);
    if (!reader.get_buffer().empty()) damaged = true;  // a cut message
    // Two bad records followed by a cut message give 3.
    return action.skipped + (damaged ? 1 : 0);
}

void SchedullerHeartBeat::beat(std::time_t now) {
    // Taken out before the runs, so an id added during one waits for the next beat.
    const std::set<int> ids = std::move(dispatcher_.runNowIds);
    dispatcher_.runNowIds.clear();
    for (int id : ids) dispatcher_.runScheduledNow(id);

    // With a period of 60, beats at 119 and 120 fall in periods 1 and 2 and both make a pass;
    // beats from 120 to 179 share one.
    const std::time_t current = now / period_;
    if (lastPass_ && *lastPass_ == current) return;
    lastPass_ = current;
    if (dispatcher_.scheduler.checkExpired(dispatcher_.runScheduled) == 0) return;
    try {
        dispatcher_.saveSchedule();
    } catch (const std::exception& e) {
        std::cerr << "middleware: cannot save the schedule: " << e.what() << std::endl;
    }
}

std::shared_ptr<MyDispatcher::OnHeartBeat> MyDispatcher::makeSchedullerHeartBeat(
    MyDispatcher& dispatcher) {
    // The heartbeat keeps a reference, so the dispatcher must outlive it.
    return std::make_shared<SchedullerHeartBeat>(dispatcher, seams::heartbeat_period_seconds());
}

std::string MyDispatcher::schedulePath() const {
    return DirToStoreFiles + "/" + kScheduleFileName;
}

void MyDispatcher::saveSchedule() {
    saveToFile(schedulePath(), scheduleText(scheduler));
}

void MyDispatcher::loadSchedule() {
    const std::string path = schedulePath();
    if (loadScheduleFile(scheduler, path) != 0) {
        std::cerr << "middleware: " << path << " is damaged: some entries were not loaded"
                  << std::endl;
    }
}

void MyDispatcher::saveToFile(const std::string& path, const std::string& text) {
    try {
        fileWriter.save(path, text);
    } catch (const std::exception& e) {
        // Callers never see a failed write; the schedule in memory stays in force.
        std::cerr << "middleware: cannot write " << path << ": " << e.what() << std::endl;
    }
}

void MyDispatcher::runScheduledNow(int id) {
    Scheduler::Action entry;
    if (!scheduler.get(id, entry)) return;
    // The scheduler still remembers a removed id, so an entry added during the run gets a
    // different one. Reinserting afterwards keeps the id and any changes the run made to the
    // entry.
    scheduler.remove(id);
    Scheduler::runGuarded(runScheduled, entry);
    scheduler.insert(entry);
}

void MyDispatcher::logScheduledRun(Scheduler::Action& entry, int) {
    // Stays -1 when the type cannot be read, so the run is logged anyway.
    int type = -1;
    try {
        type = schedTaskType(entry);
    } catch (const std::exception&) {
    }
    std::cout << "scheduled run: id " << entry.id << " type " << type << " at "
              << Net::clock().now() << std::endl;
}

}  // namespace mw
