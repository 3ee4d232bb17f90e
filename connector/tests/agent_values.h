// Small helpers of the connector's tests: parameter trees built from
// entries, and the error code an agent call fails with. Tests only.
#pragma once

#include <functional>
#include <vector>

#include "vrconn.h"

namespace agenttest {

inline VRSTD::CAutoPtr<VRPAR::Params> params_of(std::vector<VRPAR::param_entry_t> entries) {
    VRPAR::Params* p = nullptr;
    VRPAR::CreateParamsBody(entries.data(), entries.size(), &p);
    VRSTD::CAutoPtr<VRPAR::Params> out;
    out.Attach(p);
    return out;
}

// The code of the administration-system error f fails with; 0 when it does
// not fail, -1 when it fails otherwise.
inline long code_of(const std::function<void()>& f) {
    try {
        f();
    } catch (VRERR::Error* e) {
        const long code = e->GetCode();
        e->Release();
        return code;
    } catch (...) {
        return -1;
    }
    return 0;
}

}  // namespace agenttest
