// The broker's requests and events about the updater.
//
//   "root-updater-start" {proxy_port, proxy_addr, proxy_auth, [proxy_user,
//       proxy_passwd], update_url, region, conn_timeout, passive_ftp,
//       use_proxy, [on_start], [ext]}      root with a console only
//   "updater-get" -> {17 members}         anyone; rereads the bases times
//   "root-updater-stop"                   SIGINT to the running updater
//
// "root-updater-start" reads and checks every value before it stores any: a
// refused request (a missing key, a wrong type, a line break or NUL in a
// value that goes into the updater's configuration) changes nothing. The
// optional "on_start" and "ext" never make it fail.
//
// The events "renewix_progress", "renewix_upd_source", "renewix_error",
// "renewix_critical", "renewix_restart", "renewix_file_start" and
// "renewix_file_done" change the updater information only when they come
// from the updater process the broker runs.
#pragma once

#include "ipc/dispatcher.h"

namespace mw {

class MyDispatcher;

#define MW_UPD_METHOD(Name)                                                         \
    class Name : public ipc::Method {                                               \
    public:                                                                         \
        void execute(const ipc::Response& request, ipc::Response& answer) override; \
    };
#define MW_UPD_EVENT(Name)                                \
    class Name : public ipc::EventHandler {               \
    public:                                               \
        void handle(const ipc::Response& event) override; \
    };

MW_UPD_METHOD(UPDGet)
MW_UPD_METHOD(UPDStart)
MW_UPD_METHOD(UPDStop)
MW_UPD_EVENT(UPDProgress)
MW_UPD_EVENT(UPDSource)
MW_UPD_EVENT(UPDFileStart)
MW_UPD_EVENT(UPDFileDone)
MW_UPD_EVENT(UPDRestart)
MW_UPD_EVENT(UPDError)
MW_UPD_EVENT(UPDCritical)

#undef MW_UPD_METHOD
#undef MW_UPD_EVENT

// Registers the three requests, then the seven event handlers.
void registerUpdaterMethods(MyDispatcher& dispatcher);

}  // namespace mw
