// The administration system's tasks stored as broker schedule entries: the
// work of the task settings synchronizer. Failures throw (the synchronizer
// turns them into error 1186); a refused store is a failure.
#pragma once

#include <string>

#include "ipc/value.h"
#include "vrconn.h"

void task_settings_list(VRSTD::CCWSTRARR& ids);
void task_settings_get(const std::wstring& taskId, wchar_t*& taskType, VRSCH::Task** ppTask,
                       VRPAR::Params** ppParams, VRPAR::Params** ppTaskInfo);
void task_settings_put(const std::wstring& taskId, const std::wstring& taskType,
                       const VRSCH::Task* task, const VRPAR::Params* params,
                       const VRPAR::Params* taskInfo);
void task_settings_delete(const std::wstring& taskId);

namespace CONNTSTDLL {
// The broker's "when" struct of a task's schedule; now is the current time
// (seconds since 1970).
ipc::Value prepare_schedule_timeinfo(const VRSCH::Task* task, long long now);
}  // namespace CONNTSTDLL
