// Stand-in for the agent's task serialisation (prefix VRPRTS): a task with
// its type, schedule, params and task information as one Params tree, and
// back. The tree's layout is the stand-in's own.
#pragma once

#include "vrpar.h"
#include "vrsch.h"

// *ppOut gets a new tree (one reference). task, params and taskInfo may be
// null.
VRSDK_API void VRPRTS_SerializeTaskToParams(const wchar_t* product, const wchar_t* version,
                                            const wchar_t* taskType, const VRSCH::Task* task,
                                            const VRPAR::Params* params,
                                            const VRPAR::Params* taskInfo, VRPAR::Params** ppOut);
// False when the tree is no serialised task. Outputs (each may be null) get
// a new object each: the type from VRSTD_AllocWSTR, the task with new, the
// Params with one reference.
VRSDK_API bool VRPRTS_DeserializeTaskFromParams(const VRPAR::Params* in, void* reserved1,
                                                void* reserved2, wchar_t** taskType,
                                                VRSCH::Task** ppTask, VRPAR::Params** ppParams,
                                                VRPAR::Params** ppTaskInfo);
