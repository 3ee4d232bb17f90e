// For tests only: what the stand-in SDK recorded (traces, assertion
// reports, failure reports) and live counts of the objects the plug-in hands
// the agent (Params, errors, strings), so leaks show. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "vrstd.h"

namespace vrtest {

struct Failure {
    int level;
    long code;
    std::wstring module;  // the module SayFailure was given
};

// The last traces (at most 1000 are kept), formatted.
VRSDK_API std::vector<std::wstring> traces();
VRSDK_API std::vector<std::string> assertions();
VRSDK_API std::vector<Failure> failures();
VRSDK_API void clear_records();
VRSDK_API long live_errors();
VRSDK_API long live_params();
VRSDK_API long live_strings();

}  // namespace vrtest
