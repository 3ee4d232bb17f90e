/*
 * Answers the on-demand scan requests by finding the task a request names and handing the work to
 * the dispatcher. own_task searches by the caller's user id together with the task id, while
 * named_task takes the user id from the request itself and so relies on the access declared at
 * registration. Both throw when nothing is found, so a method that has a task pointer can use it
 * without a further check. Task state lives in the records the dispatcher keeps, and the methods
 * hold nothing between two calls.
 */
#include "middleware/ods_methods.h"

#include <stdexcept>
#include <vector>

#include "middleware/my_dispatcher.h"
#include "middleware/texts.h"

namespace mw {

namespace {

MyDispatcher& dispatcher() {
    return MyDispatcher::instance();
}

// The caller's task named by value 0 (an int), or `missing` as the error.
ODSInfoPtr own_task(const ipc::Response& request, const char* missing) {
    const int id = request[0];
    ODSInfoPtr task;
    if (!dispatcher().findClientOdsTask(request.credits.uid, id, task)) {
        throw ipc::Exception(missing);
    }
    return task;
}

// The task named by value 0, a struct {"id", "uid"}.
ODSInfoPtr named_task(const ipc::Response& request, const char* missing) {
    // Nothing here compares uid with the caller, so a method using this lookup must be registered
    // as RootOnly.
    const ipc::Value& key = request[0];
    const int id = key["id"];
    const int uid = key["uid"];
    ODSInfoPtr task;
    if (!dispatcher().findClientOdsTask(uid, id, task)) throw ipc::Exception(missing);
    return task;
}

// Makes the same test as require_gui with another error text. It comes before parsing, so a user
// without a console entry is refused whatever the parameters hold.
void require_console(const ipc::Response& request) {
    if (!dispatcher().isGuiClient(request.credits.uid)) throw ipc::Exception(text::kAddNotAllowed);
}

void require_gui(const ipc::Response& request) {
    if (!dispatcher().isGuiClient(request.credits.uid)) {
        throw ipc::Exception(std::to_string(request.credits.uid) + text::kNotGui);
    }
}

}  // namespace

// The parameters are parsed into a fresh record, so a refused value leaves no task behind.
// addOdsTask then applies the task and scanner limits, and the answer carries the new id only when
// it succeeds.
void ODSAddTask::execute(const ipc::Response& request, ipc::Response& answer) {
    require_console(request);
    ODSTaskParams params;
    parseODSTaskParams(request[0], params);
    int id;
    try {
        id = dispatcher().addOdsTask(params, request.credits.uid, request.credits.gid, startNow);
    } catch (const ipc::Exception&) {
        // An ipc::Exception passes on unchanged, and another runtime_error is turned into one with
        // the same text, so both kinds reach the caller of execute as ipc::Exception.
        throw;
    } catch (const std::runtime_error& e) {
        throw ipc::Exception(e.what());
    }
    answer.values.emplace_back(id);
}

void ODSChangeTask::execute(const ipc::Response& request, ipc::Response&) {
    require_console(request);
    const ODSInfoPtr task = own_task(request, text::kNoSuchOds);
    // Parsing can throw halfway through its fields, so it works on this copy. The assignment below
    // replaces the parameters only; status, counters and results stay as they were.
    ODSTaskParams params = task->task;
    parseODSTaskParams(request[1], params);
    task->task = std::move(params);
}

void ODSDelTask::execute(const ipc::Response& request, ipc::Response&) {
    const ODSInfoPtr task = own_task(request, text::kNoSuchOds);
    // The link is keyed by user id and task id together, since an id alone does not name a task.
    // For a task without a schedule link erase2 does nothing.
    dispatcher().scheduleLinks.erase2(ODSID{task->uid, task->id});
    dispatcher().stopOdsTask(task);
    dispatcher().removeOdsTask(*task);
}

void ODSStopTask::execute(const ipc::Response& request, ipc::Response&) {
    dispatcher().stopOdsTask(own_task(request, text::kNoSuchOds));
}

void ODSPauseTask::execute(const ipc::Response& request, ipc::Response&) {
    dispatcher().pauseOdsTask(own_task(request, text::kNoSuchOds));
}

void ODSContinueTask::execute(const ipc::Response& request, ipc::Response&) {
    dispatcher().continueOdsTask(own_task(request, text::kNoSuchOds));
}

void ODSCure::execute(const ipc::Response& request, ipc::Response&) {
    const ODSInfoPtr task = own_task(request, text::kNoSuchTask);
    if (request.values.size() < 3) throw ipc::Exception(text::kBadArgCount);
    // An answer that comes when no question is open, or after the scanner's connection has gone,
    // is dropped without an error.
    if (task->status != Asking || task->connection == nullptr) return;
    const bool remove = request[2];
    const bool cure = request[1];
    dispatcher().answerAskCure(task->connection, cure, remove);
    // Closing the question here makes the first answer count: a second one for it finds the status
    // Running and returns above.
    task->ask_event.values.clear();
    task->status = Running;
}

void ODSGet::execute(const ipc::Response& request, ipc::Response& answer) {
    answer.values.push_back(formatODSInfo(*own_task(request, text::kNoSuchTask)));
}

void ODSList::execute(const ipc::Response& request, ipc::Response& answer) {
    require_gui(request);
    std::vector<int> ids;
    dispatcher().listOdsTasks(request.credits.uid, ids);
    for (int id : ids) answer.values.emplace_back(id);
}

void ODSRootStop::execute(const ipc::Response& request, ipc::Response&) {
    dispatcher().stopOdsTask(named_task(request, text::kNoSuchOds));
}

void ODSRootGet::execute(const ipc::Response& request, ipc::Response& answer) {
    answer.values.push_back(formatODSInfo(*named_task(request, text::kNoSuchTask)));
}

// Entries are visited whether or not their console is connected, by user id and then task id.
// Users 0 with tasks 2 and 5 and 1000 with task 1 give three keys in that order.
void ODSRootList::execute(const ipc::Response&, ipc::Response& answer) {
    for (const auto& [uid, client] : dispatcher().clients) {
        for (const auto& [id, task] : client.tasks) answer.values.push_back(formatTaskKey(*task));
    }
}

void ODSListExt::execute(const ipc::Response& request, ipc::Response& answer) {
    const std::string name = request[0];
    require_gui(request);
    std::vector<int> ids;
    dispatcher().listOdsTasks(request.credits.uid, ids);
    for (int id : ids) {
        ODSInfoPtr task;
        dispatcher().findClientOdsTask(request.credits.uid, id, task);
        ipc::Value item{ipc::TypeTrait<ipc::Value::Struct>()};
        item.insert(ipc::Value(id), "id");
        const ipc::Value& ext = task->task.ext;
        // A task whose ext is no struct, or lacks the name, is still listed, with its id alone.
        if (ext.is_type(ipc::Value::VT_STRUCT) && ext.has_key(name)) item.insert(ext[name], "ext");
        answer.values.push_back(item);
    }
}

void registerOdsMethods(MyDispatcher& d) {
    d.add_method<ODSAddTask>("ods-add", Access::OwnRecords);
    d.add_method<ODSChangeTask>("ods-change", Access::OwnRecords);
    d.add_method<ODSDelTask>("ods-del", Access::OwnRecords);
    d.add_method<ODSStopTask>("ods-stop", Access::OwnRecords);
    d.add_method<ODSPauseTask>("ods-pause", Access::OwnRecords);
    d.add_method<ODSContinueTask>("ods-continue", Access::OwnRecords);
    d.add_method<ODSCure>("ods-cure", Access::OwnRecords);
    d.add_method<ODSGet>("ods-get", Access::OwnRecords);
    d.add_method<ODSList>("ods-list", Access::OwnRecords);
    // The first three root requests do not check the caller themselves, so RootOnly is what keeps
    // other users from reaching foreign tasks through them.
    d.add_method<ODSRootStop>("root-ods-stop", Access::RootOnly);
    d.add_method<ODSRootGet>("root-ods-get", Access::RootOnly);
    d.add_method<ODSRootList>("root-ods-list", Access::RootOnly);
    d.add_method<ODSListExt>("root-ods-list-ext", Access::RootOnly);
}

}  // namespace mw
