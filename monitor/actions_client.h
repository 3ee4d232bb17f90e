// The monitor's asynchronous client of the actions process. A call sends
// its request and returns; the reply is collected after a loop iteration by
// the dispatch entry and handed to the done functions of the client that
// sent it (the owner of the context the reply came on). The monitor owns its
// client: `free` ends it. One client at a time holds the service's reply
// handler.
#ifndef QIV_MONITOR_ACTIONS_CLIENT_H
#define QIV_MONITOR_ACTIONS_CLIENT_H

#include <poll.h>
#include <sys/select.h>

#include <cstdint>
#include <functional>
#include <string>

#include "monitor/actions_server.h"

struct RpcClient;
struct RpcContext;

// The monitor's two done functions. A call that ended without a reply
// gives "Make_Action" the result 12 and "Check_Sign" (0, 12).
struct ActionsReplyFunctions {
    std::function<void(const std::string& path, const ActionRecord& record, std::uint16_t result)>
        action_done;
    std::function<void(const std::string& path, std::uint16_t is_signed, std::uint16_t flag)>
        sign_done;
};

struct actions_client_async;
struct ActionsClientOps {
    int (*add)(actions_client_async* self, RpcContext* context);
    // Frees the bound contexts, unregisters the reply handler and the client.
    void (*free)(actions_client_async* self);
    int (*dispatch)(actions_client_async* self);
    void (*fdset)(actions_client_async* self, int* highest, fd_set* set);
    void (*for_each_fd)(actions_client_async* self, void* cookie, void (*callback)(void*, pollfd*));
    int (*owns_fd)(actions_client_async* self, const pollfd* records, unsigned count);
    void (*interrupt)(actions_client_async* self, int call_id);
};

struct actions_client_async {
    const ActionsClientOps* ops;
    int (*make_action)(actions_client_async* self, const std::string& path,
                       const ActionRecord& record, int* call_id);
    int (*check_sign)(actions_client_async* self, const std::string& path, int* call_id);
};

// Creates the client: 0 with the handle, or the library's status.
int actions_client_create(const ActionsReplyFunctions& replies, actions_client_async** handle);

#endif
