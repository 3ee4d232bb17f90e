/*
 * Keeps a map of named counters and last-seen values, feeds it from scanner, monitor and updater
 * events, and saves it to disk. Event handlers change the map through increment() and set(), which
 * both raise version_. On a heartbeat save() compares that with writtenVersion_ and hands a
 * StatsFileSaver a framed snapshot together with its version. The saver reports back through
 * onWriteDone(), which alone decides after a write whether the record still counts as changed.
 * instance() must finish its registrations and load() before events or heartbeats reach the
 * record.
 */
#include "middleware/statistics.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

#include "ipc/helper.h"
#include "ipc/response.h"
#include "middleware/global_cfg.h"
#include "middleware/my_dispatcher.h"
#include "middleware/string_to_file_saver.h"
#include "middleware/texts.h"
#include "net/clock.h"

namespace mw {

namespace {

constexpr const char* kInvalidName = "Invalid stats-filed name: ";

// The stored fields in the order the load takes them from the file.
const char* const kFields[] = {
    "upd_last_size", "mon_checked",    "mon_viruses",   "mon_susp",      "mon_cured",
    "mon_nocure",    "mon_errors",     "mon_lastrun",   "mon_last_obj",  "scan_checked",
    "scan_cured",    "scan_nocure",    "scan_removed",  "scan_viruses",  "scan_susp",
    "scan_errors",   "scan_full_date", "scan_last_obj", "mon_permanent",
};

// The cast fixes which ipc::Value constructor is chosen. That matters because load() takes a
// member from the file only when its type equals that of the default made here.
ipc::Value time_value(std::time_t t) {
    return ipc::Value(static_cast<long>(t));
}

ipc::Value int64_value(long long n) {
    return ipc::Value(n);
}

std::time_t now() {
    return Net::clock().now();
}

class StatsHeartBeat : public MyDispatcher::OnHeartBeat {
public:
    // The time passed in is ignored, since save() measures its interval on the steady clock, which
    // changes of the system time do not move.
    void beat(std::time_t) override { Statistics::instance().save(); }
};

struct FdGuard {
    int fd;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// A file writer that tells the record whether its text reached the file.
class StatsFileSaver : public StringToFileSaver {
public:
    // The version belongs to exactly the text passed along with it. Changes made while the write
    // is under way get higher versions and so are not mistaken for written ones.
    StatsFileSaver(Statistics& owner, const std::string& target, const std::string& text,
                   unsigned long long version)
        : StringToFileSaver(target, text), owner_(owner), version_(version) {}
    // Dropped without its finishing work (its registration failed, say).
    ~StatsFileSaver() override { report(false); }

    void finish() override {
        // This has to be worked out before the base class finishes, because finish() clears temp
        // both after success and after discarding the file. An empty temp means there was no file
        // to put in place, and the base then returns without an error.
        const bool complete = !failed && written >= content.size() && !temp.empty();
        try {
            StringToFileSaver::finish();
        } catch (...) {
            report(false);
            throw;
        }
        report(complete);
    }

private:
    // Only the first report counts. The destructor reports failure too, and a late second report
    // would clear writing_ even if a newer write had begun.
    void report(bool ok) {
        if (reported_) return;
        reported_ = true;
        owner_.onWriteDone(version_, ok);
    }

    Statistics& owner_;
    unsigned long long version_;
    bool reported_ = false;
};

std::time_t findNextUpdateTime(const std::vector<ScheduledEntry>& entries) {
    for (const ScheduledEntry& e : entries) {
        if (!e.info.has_key("taskinfo")) continue;
        const ipc::Value& info = e.info["taskinfo"];
        if (!info.has_key("type") || !info["type"].is_type(ipc::Value::VT_INT)) continue;
        // The first match is the earliest because the entries come sorted: runs at 100 (type 2),
        // 200 (type 1) and 300 (type 1) give 200.
        if (static_cast<int>(info["type"]) == 1) return e.next;
    }
    return 0;
}

Statistics& Statistics::instance() {
    static Statistics* self = [] {
        auto* s = new Statistics();
        MyDispatcher& d = MyDispatcher::instance();
        d.add_event<ScannerScanDone>("scanner_scan_done");
        d.add_event<ScannerProgress>("scanner_progress");
        d.add_event<MonitorScanDone>("monitor_scan_done");
        d.add_event<RenewixProgress>("renewix_progress");
        d.add_method<GetStatistics>("get-statistics", Access::AnyConsole);
        // Its options show in every user's statistics: root's to set.
        d.add_method<SetStatisticsOpt>("set-statistics-opt", Access::RootOnly);
        s->load();
        d.heartbeats.push_back(std::make_shared<StatsHeartBeat>());
        return s;
    }();
    return *self;
}

long long Statistics::increment(const std::string& name, long long amount) {
    auto it = values_.find(name);
    if (it == values_.end()) throw std::runtime_error(kInvalidName + name);
    // The cast throws for a field of another type before anything is stored, so a failed call
    // leaves both the value and version_ as they were.
    const long long now_value = static_cast<long long>(it->second) + amount;
    it->second = int64_value(now_value);
    markChanged();
    return now_value;
}

ipc::Value Statistics::value(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) throw std::runtime_error(kInvalidName + name);
    return it->second;
}

void Statistics::setZero(const std::string& name) {
    set(name, int64_value(0));
}

void Statistics::set(const std::string& name, const ipc::Value& v) {
    // Setting an equal value still counts as a change and leads to another write.
    values_[name] = v;
    markChanged();
}

std::string Statistics::path() const {
    return DirToStoreFiles + "/" + kFileName;
}

ipc::Value Statistics::makeStruct() const {
    ipc::Value s{ipc::TypeTrait<ipc::Value::Struct>()};
    for (const char* name : kFields) s.insert(value(name), name);
    // Inserted after the stored fields so that the current time stands in for the stored one.
    // values_ is not touched, but frame() writes this same struct, so the time reaches the file
    // and load() takes it back at the next start.
    if (!MyDispatcher::instance().monitorConnections.empty()) {
        s.insert(time_value(now()), "mon_lastrun");
    }
    // Each source is tested before the call because calling an empty std::function throws.
    const int signatures = sources.signaturesExtended ? sources.signaturesExtended() : 0;
    s.insert(int64_value(signatures), "upd_signatures");
    s.insert(time_value(sources.basesTime ? sources.basesTime() : 0), "upd_signatures_date");
    s.insert(time_value(sources.lastUpdateTime ? sources.lastUpdateTime() : 0), "upd_date");
    const std::time_t next =
        sources.scheduledEntries ? findNextUpdateTime(sources.scheduledEntries()) : 0;
    s.insert(time_value(next), "upd_next_time");
    return s;
}

void Statistics::load() {
    // The defaults make every stored field exist, which makeStruct() relies on, and fix the types
    // that members of the file are compared with.
    for (const char* name : kFields) setZero(name);
    set("mon_permanent", int64_value(1));
    set("mon_lastrun", time_value(0));
    set("scan_full_date", time_value(0));
    set("mon_last_obj", ipc::Value(std::string()));
    set("scan_last_obj", ipc::Value(std::string()));
    // From here on any failure ends the load: what was taken stays, and the
    // record stays changed so that the next beat writes a whole file.
    try {
        FdGuard file{::open(path().c_str(), O_RDONLY | O_CLOEXEC)};
        if (file.fd < 0) return;
        ipc::NAHelper reader;
        char chunk[1024];
        for (;;) {
            const ssize_t n = ::read(file.fd, chunk, sizeof chunk);
            if (n <= 0) break;
            if (reader.put(chunk, static_cast<int>(n))) break;
        }
        if (reader.empty()) return;
        ipc::Response message;
        reader.get(message);
        for (const char* name : kFields) {
            const ipc::Value& member = message[0][name];
            ipc::Value& current = values_[name];
            // A member of another type is passed over and its default stays, yet the load goes on
            // and can still end as unchanged.
            if (member.my_type() == current.my_type()) current = member;
        }
        // The loop assigned to values_ directly, without markChanged(), so version_ is still where
        // the defaults left it: 24 on a first load, from 19 zeros and 5 further settings.
        writtenVersion_ = version_;
    } catch (...) {
    }
}

std::string Statistics::frame() const {
    ipc::Response message(ipc::Response::RT_EVENT, "", "");
    message.values.push_back(makeStruct());
    std::string out;
    ipc::response_to_protocol(message, out);
    return out;
}

void Statistics::save() {
    if (!changed() || writing_) return;
    const auto t = std::chrono::steady_clock::now();
    // A zero time point means no attempt yet, so the first write is not delayed. After an attempt
    // at 5000 ms, a beat at 5999 ms returns and one at 6000 ms goes on.
    if (lastAttempt_ != std::chrono::steady_clock::time_point{} &&
        t - lastAttempt_ < kMinSaveInterval) {
        return;
    }
    // Noted before the attempt, so that failing writes are spaced out as well instead of being
    // repeated at each beat.
    lastAttempt_ = t;
    try {
        // Must be set before the saver exists: a saver that is refused calls onWriteDone() from
        // its destructor, and setting the flag afterwards would block later saves for good.
        writing_ = true;
        // A saver that could not make its file is refused here and reports
        // the failure as it goes; the record stays changed.
        Manager::instance().add(new StatsFileSaver(*this, path(), frame(), version_));
    } catch (...) {
        // Covers failures before there is a saver to report them, such as an exception from
        // frame().
        writing_ = false;
    }
}

bool Statistics::flushAtExit() {
    if (!changed()) return true;
    try {
        StatsFileSaver saver(*this, path(), frame(), version_);
        if (saver.descriptor() < 0) return false;
        saver.complete_on_exit();
        saver.finish();
    } catch (...) {
    }
    // finish() has already reported through onWriteDone(), so the versions tell whether the file
    // was put in place; the result of complete_on_exit() does not.
    return !changed();
}

void Statistics::onWriteDone(unsigned long long version, bool ok) {
    writing_ = false;
    // If version 30 was written while the record moved on to 32, writtenVersion_ becomes 30 and
    // the record stays changed. The comparison keeps an older write that reports late from moving
    // it back.
    if (ok && version > writtenVersion_) writtenVersion_ = version;
}

void ScannerScanDone::handle(const ipc::Response& event) {
    Statistics& s = Statistics::instance();
    s.increment("scan_checked", 1);
    const ipc::Value& info = event[0];
    s.set("scan_last_obj", info["file"]);
    const int res = info["res"];
    const struct {
        int bit;
        const char* field;
    } bits[] = {{0x10, "scan_cured"},
                {0x20, "scan_nocure"},
                {0x400, "scan_removed"},
                {0x800, "scan_errors"}};
    // The bits are independent, so one object can raise several counters: 0x410 counts as cured
    // (0x10) and as removed (0x400).
    for (const auto& b : bits) {
        if (res & b.bit) s.increment(b.field, 1);
    }
}

void ScannerProgress::handle(const ipc::Response& event) {
    Statistics& s = Statistics::instance();
    const ipc::Value& info = event[0];
    const int res = info["res"];
    if (res & 0x80) s.increment("scan_susp", 1);
    if (res & 0x04) s.increment("scan_viruses", 1);
    s.set("scan_last_obj", info["object"]);
}

void MonitorScanDone::handle(const ipc::Response& event) {
    Statistics& s = Statistics::instance();
    s.increment("mon_checked", 1);
    const ipc::Value& info = event[0];
    const int res = info["res"];
    // Here the result is compared as a whole number, not as bits; other values count only as
    // checked.
    if (res == 2) {
        s.increment("mon_cured", 1);
    } else if (res == 3 || res == 4) {
        s.increment("mon_nocure", 1);
    } else if (res == 6) {
        s.increment("mon_susp", 1);
    }
    // Viruses are counted by the length of the list, whatever the result: a result of 3 with two
    // entries adds 1 to "mon_nocure" and 2 to "mon_viruses".
    const std::size_t viruses = info["virus_lst"].as_array().size();
    if (viruses > 0) s.increment("mon_viruses", static_cast<long long>(viruses));
    s.set("mon_last_obj", info["file"]);
}

void RenewixProgress::handle(const ipc::Response& event) {
    const int size = event[0]["full_size"];
    // An event without a positive size leaves the last known size in place.
    if (size > 0) Statistics::instance().set("upd_last_size", int64_value(size));
}

void GetStatistics::execute(const ipc::Response& request, ipc::Response& answer) {
    ipc::Value record = Statistics::instance().makeStruct();
    // The last objects are paths of any user's scan and of any monitored
    // open: only root reads them; the answer keeps its members.
    if (request.credits.uid != 0) {
        // The struct is built afresh for each request, so blanking these members does not alter
        // the stored record.
        record.insert(ipc::Value(std::string()), "scan_last_obj");
        record.insert(ipc::Value(std::string()), "mon_last_obj");
    }
    answer.values.push_back(std::move(record));
}

void SetStatisticsOpt::execute(const ipc::Response& request, ipc::Response&) {
    // Declared root only; the handler holds to it too when called directly.
    if (request.credits.uid != 0) throw ipc::Exception(text::kNoPermission);
    Statistics& s = Statistics::instance();
    const std::string option = request[0];
    // The option's name differs in word order from the field it sets, "scan_full_date". An unknown
    // option is ignored without an error.
    if (option == "full_scan_date") {
        const long when = request[1];
        s.set("scan_full_date", time_value(when));
    } else if (option == "mon_permanent") {
        const long long permanent = request[1];
        s.set("mon_permanent", int64_value(permanent));
    }
}

}  // namespace mw
