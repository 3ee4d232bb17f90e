// The requests on on-demand scan tasks. Every lookup by task id searches the
// caller's own tasks (the user id its connection reported); the "root-"
// requests (declared root only) name the user or cover all.
//
//   "ods-add" {params} -> id            "ods-change" id {params}
//   "ods-del" id     "ods-stop" id      "ods-pause" id    "ods-continue" id
//   "ods-cure" id cure remove           "ods-get" id -> task
//   "ods-list" -> ids                   "root-ods-stop" {id, uid}
//   "root-ods-get" {id, uid} -> task    "root-ods-list" -> {uid, id}...
//   "root-ods-list-ext" name -> {id, ext}...
//
// "ods-change" reads the parameters into a copy and stores them only when
// all of them are valid: a refused request changes nothing.
#pragma once

#include "ipc/dispatcher.h"

namespace mw {

class MyDispatcher;

class ODSAddTask : public ipc::Method {
public:
    void execute(const ipc::Response& request, ipc::Response& answer) override;
    bool startNow = true;
};

#define MW_ODS_METHOD(Name)                                                         \
    class Name : public ipc::Method {                                               \
    public:                                                                         \
        void execute(const ipc::Response& request, ipc::Response& answer) override; \
    };

MW_ODS_METHOD(ODSChangeTask)
MW_ODS_METHOD(ODSDelTask)
MW_ODS_METHOD(ODSStopTask)
MW_ODS_METHOD(ODSPauseTask)
MW_ODS_METHOD(ODSContinueTask)
MW_ODS_METHOD(ODSCure)
MW_ODS_METHOD(ODSGet)
MW_ODS_METHOD(ODSList)
MW_ODS_METHOD(ODSRootStop)
MW_ODS_METHOD(ODSRootGet)
MW_ODS_METHOD(ODSRootList)
MW_ODS_METHOD(ODSListExt)

#undef MW_ODS_METHOD

// Registers the thirteen requests above.
void registerOdsMethods(MyDispatcher& dispatcher);

}  // namespace mw
