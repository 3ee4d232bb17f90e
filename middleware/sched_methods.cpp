/*
 * Carries out the requests on the broker's schedule. Those that name an entry fetch it through
 * own_entry, and the listings walk the schedule through each_listed; both apply the owner rule by
 * comparing the requester's user id with the entry's "uid". Adding and changing build the entry
 * with parseSchedTask in a local Action, and the schedule sees it only at insert, so a request
 * refused before that leaves the schedule as it was. An entry's link to its on-demand task lives
 * apart in scheduleLinks and has to be kept in step with it.
 */
#include "middleware/sched_methods.h"

#include <string>

#include "middleware/my_dispatcher.h"
#include "middleware/sched_records.h"
#include "middleware/texts.h"
#include "middleware/value_bounds.h"

namespace mw {

namespace {

MyDispatcher& dispatcher() {
    return MyDispatcher::instance();
}

// The entry named by value 0 that the requester may act on, or `missing`.
// Stop entries are the broker's own: no request reaches them.
Scheduler::Action own_entry(const ipc::Response& request, const char* missing) {
    // No id, an unknown id, a stop entry and another user's entry all give the same text, so the
    // answer does not tell a user that someone else's entry exists.
    if (request.values.empty()) throw ipc::Exception(missing);
    const int id = request[0];
    Scheduler::Action entry;
    if (!dispatcher().scheduler.get(id, entry)) throw ipc::Exception(missing);
    if (schedTaskType(entry) == kSchedTypeStop) throw ipc::Exception(missing);
    if (request.credits.uid != 0 && static_cast<int>(entry.info["uid"]) != request.credits.uid) {
        throw ipc::Exception(missing);
    }
    return entry;
}

// Calls f with every listed entry (types 0 and 1) the requester may see, in
// time order.
template <class F>
void each_listed(const ipc::Response& request, F f) {
    const int requester = request.credits.uid;
    dispatcher().scheduler.forEach([&](const Scheduler::Action& entry) {
        const int type = schedTaskType(entry);
        if (requester != 0 && static_cast<int>(entry.info["uid"]) != requester) return;
        // The unsigned comparison drops negative types as well as large ones: -1 becomes
        // 4294967295, which is above 1, and a stop entry's 2 is dropped too.
        if (static_cast<unsigned>(type) <= static_cast<unsigned>(kSchedTypeUpdater)) f(entry);
    });
}

int entries_of(int uid) {
    int count = 0;
    dispatcher().scheduler.forEach([&](const Scheduler::Action& entry) {
        // Caught for each entry, so one whose info cannot be read is counted for nobody and does
        // not make every "sched-add" fail.
        try {
            if (static_cast<int>(entry.info["uid"]) == uid &&
                schedTaskType(entry) != kSchedTypeStop) {
                ++count;
            }
        } catch (const ipc::Exception&) {
        }
    });
    return count;
}

}  // namespace

void SchedAdd::execute(const ipc::Response& request, ipc::Response& answer) {
    MyDispatcher& d = dispatcher();
    Scheduler::Action entry;
    parseSchedTask(request, entry, d.scheduler);
    // Checked before the insert, so the limit itself can be reached: with a limit of 10, a user
    // with 9 entries may add one and a user with 10 may not. Root's own entries are bounded in the
    // same way.
    if (entries_of(request.credits.uid) >= d.cfg.SchedEntriesPerUserLimit) {
        throw ipc::Exception(text::kTooManySchedEntries +
                             std::to_string(d.cfg.SchedEntriesPerUserLimit));
    }
    answer.values.emplace_back(d.scheduler.insert(entry));
    d.saveSchedule();
}

void SchedChange::execute(const ipc::Response& request, ipc::Response&) {
    MyDispatcher& d = dispatcher();
    Scheduler::Action entry = own_entry(request, text::kFailedToFindId);
    ipc::Response shifted = request;
    // With the id gone, the run times and the task information stand at 0 and 1, where
    // parseSchedTask reads them. own_entry has already refused an empty request, so there is a
    // value to erase.
    shifted.values.erase(shifted.values.begin());
    const int type = shifted[1]["type"];
    // The old owner and "odsid" must be read before parseSchedTask, which replaces the whole info
    // with the requester's ids and an "odsid" of -1.
    const int owner = entry.info["uid"];
    int odsid = -1;
    if (type == kSchedTypeScan) odsid = entry.info["odsid"];
    parseSchedTask(shifted, entry, d.scheduler);
    // The entry keeps its on-demand task only while it keeps its owner: the
    // task belongs to the former owner, and a run must not act on the new
    // owner's task of the same id.
    const bool same_owner = owner == request.credits.uid;
    // For example, an entry driving task 7 comes back from parsing with -1 and gets its 7 again
    // here. When root changes a user's entry, the entry becomes root's and keeps the -1, so its
    // next run adds a new task.
    if (type == kSchedTypeScan && same_owner) entry.info["odsid"] = ipc::Value(odsid);
    if (!same_owner) d.scheduleLinks.erase1(entry.id);
    // parseSchedTask leaves the id alone, so the entry goes back under the id it had.
    d.scheduler.insert(entry);
    d.saveSchedule();
}

void SchedDel::execute(const ipc::Response& request, ipc::Response&) {
    MyDispatcher& d = dispatcher();
    const Scheduler::Action entry = own_entry(request, text::kFailedToFindId);
    // The link goes with the entry; the on-demand task it pointed to is not touched here.
    d.scheduleLinks.erase1(entry.id);
    d.scheduler.remove(entry.id);
    d.saveSchedule();
}

void SchedList::execute(const ipc::Response& request, ipc::Response& answer) {
    each_listed(request, [&answer](const Scheduler::Action& entry) {
        answer.values.push_back(formatSchedTask(entry));
    });
}

void SchedListExt::execute(const ipc::Response& request, ipc::Response& answer) {
    // Read before the walk, so a request without a usable key fails even when there is nothing to
    // list.
    const std::string key = request[0];
    each_listed(request, [&](const Scheduler::Action& entry) {
        ipc::Value item = formatSchedTask(entry);
        try {
            // Any missing step on this path throws, and the entry is then listed without the
            // member.
            item.insert(entry.info["taskinfo"]["task"]["ext"][key], "ext");
        } catch (const ipc::Exception&) {
            // Listed without "ext".
        }
        // Root lists every user's entries: say whose each one is.
        if (request.credits.uid == 0) item.insert(entry.info["uid"], "uid");
        answer.values.push_back(std::move(item));
    });
}

void SchedGet::execute(const ipc::Response& request, ipc::Response& answer) {
    const Scheduler::Action entry = own_entry(request, text::kCannotFindId);
    ipc::Value item = formatSchedTask(entry);
    item.insert(entry.info["taskinfo"], "taskinfo");
    switch (schedTaskType(entry)) {
        case kSchedTypeScan:
            item.insert(entry.info["odsid"], "odsid");
            break;
        case kSchedTypeUpdater:
            if (request.credits.uid == 0) item.insert(entry.info["uid"], "uid");
            break;
        default:
            // own_entry has already turned stop entries away, so this meets only types outside the
            // known three.
            throw ipc::Exception(text::kCannotFindId);
    }
    answer.values.push_back(std::move(item));
}

void SchedExec::execute(const ipc::Response& request, ipc::Response&) {
    MyDispatcher& d = dispatcher();
    Scheduler::Action entry = own_entry(request, text::kFailedToFindId);
    if (request.values.size() > 1) {
        // The argument is stored in the entry, so its size is bounded first. The run passes it to
        // the owner as the last value of "sched-start".
        checkValueBytes(request[1], kMaxOwnValueBytes, text::kRunArgumentWhat);
        entry.extra = request[1];
        d.scheduler.remove(entry.id);
        d.scheduler.insert(entry);
    }
    // Nothing runs inside the request: the id is only noted for the next beat. Without an argument
    // the entry's extra is left as it is.
    d.runNowIds.insert(entry.id);
}

void registerSchedMethods(MyDispatcher& d) {
    // The access class is the same for all seven; which entries a request may reach is decided in
    // own_entry and each_listed.
    d.add_method<SchedAdd>("sched-add", Access::OwnRecords);
    d.add_method<SchedChange>("sched-change", Access::OwnRecords);
    d.add_method<SchedDel>("sched-del", Access::OwnRecords);
    d.add_method<SchedList>("sched-list", Access::OwnRecords);
    d.add_method<SchedListExt>("sched-list-ext", Access::OwnRecords);
    d.add_method<SchedGet>("sched-get", Access::OwnRecords);
    d.add_method<SchedExec>("sched-exec", Access::OwnRecords);
}

}  // namespace mw
