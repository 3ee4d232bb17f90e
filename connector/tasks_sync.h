// Shared functions of the synchronizers: finding the broker entry of an
// administration task, the state changes of a broker scan task, and broker
// values built from task settings. Called on the agent's threads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ipc/response.h"
#include "vrconn.h"

// A broker task: a schedule entry (kind 0) or an on-demand scan task (kind 1).
struct BrokerTaskRef {
    int id = -1;
    int kind = 0;
};

// Sends request and returns the answer; an answer with an error text, and
// every failed exchange, throws std::runtime_error.
ipc::Response mw_call_checked(const ipc::Response& request);
// Sends request and returns the answer, whatever its error text; a failed
// exchange throws std::runtime_error.
ipc::Response mw_call(const ipc::Response& request);

// The administration task id carried in a listed entry's "ext", when it is
// a binary of whole wide characters (otherwise none).
std::optional<std::wstring> entry_task_id(const ipc::Value& entry);
// Root's schedule list holds every user's entries; only root's own count.
bool is_root_entry(const ipc::Value& entry);

// Finds taskId among root's schedule entries, then among the on-demand scan
// tasks; not found, or any failure, is error 1186 (module L"VRSTD").
BrokerTaskRef mware_get_taskid(const std::wstring& taskId);

// The broker's "groups" mask: 0x01, 0x02, 0x04, 0x08, 0x10 for the flags in
// order.
int group_from_params(bool archives, bool packed, bool selfExtracting, bool mailBases,
                      bool plainMail);
// Appends one string value per non-empty ":"-separated token of text.
void colon_tokenize(const std::string& text, std::vector<ipc::Value>& out);

namespace CONNTSTDLL {
// Pause (1), resume (2) or stop (0) the broker scan task odsId. Returns false
// for a start (5), a negative id, or a task the broker does not give; true
// when done, or nothing to do (a pause of a task not running, a resume of
// one not paused). The task state is reported once the broker has accepted
// (on the proxy's event thread, in order with the run's events);
// a refusal, or another action, is error 1186.
bool change_state_of_ods(int odsId, VRCONN::TskAction action);
}  // namespace CONNTSTDLL
