// The requests on the broker's schedule. Every lookup by entry id follows the
// owner rule: root (user id 0 as the connection reported it) acts on every
// entry, any other user only on the entries whose "uid" is its own; another
// user's entry is treated as absent.
//
//   "sched-add" when task -> id          "sched-change" id when task
//   "sched-del" id                       "sched-list" -> entries
//   "sched-list-ext" key -> entries with "ext" (and "uid" for root)
//   "sched-get" id -> entry with "taskinfo"
//   "sched-exec" id [argument]           (runs the entry at the next beat)
//
// The changing requests save the schedule file after the change. A refused
// request changes nothing. "sched-add" refuses an entry beyond the user's
// bound (cfg.SchedEntriesPerUserLimit). The stop entries a run adds (type 2)
// are the broker's own: absent to every request, root's too, and counted
// in no user's bound.
#pragma once

#include "ipc/dispatcher.h"

namespace mw {

class MyDispatcher;

#define MW_SCHED_METHOD(Name)                                                       \
    class Name : public ipc::Method {                                               \
    public:                                                                         \
        void execute(const ipc::Response& request, ipc::Response& answer) override; \
    };

MW_SCHED_METHOD(SchedAdd)
MW_SCHED_METHOD(SchedChange)
MW_SCHED_METHOD(SchedDel)
MW_SCHED_METHOD(SchedList)
MW_SCHED_METHOD(SchedListExt)
MW_SCHED_METHOD(SchedGet)
MW_SCHED_METHOD(SchedExec)

#undef MW_SCHED_METHOD

// Registers the seven requests above.
void registerSchedMethods(MyDispatcher& dispatcher);

}  // namespace mw
