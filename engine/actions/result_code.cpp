#include "actions/result_code.h"

namespace qivresult {

namespace {

// By code; null: no name of its own.
constexpr const char* kNames[] = {
    nullptr,     "INFECTED",  "CURED",     "CUREFAILED", nullptr, "WARNING",
    "SUSPICION", "PROTECTED", "CORRUPTED", nullptr,      "ERROR",
};

}  // namespace

const char* result_name(int code) {
    if (code < 0 || code >= static_cast<int>(sizeof kNames / sizeof kNames[0])) return "OK";
    return kNames[code] != nullptr ? kNames[code] : "OK";
}

}  // namespace qivresult
