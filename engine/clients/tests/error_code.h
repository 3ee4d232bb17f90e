// The code of the QivEngineError an action throws (its text into `text` when
// given); 0 when it throws none.
#pragma once

#include <functional>
#include <string>

#include "services/engine_error.h"

namespace qivtest {

inline int error_code(const std::function<void()>& action, std::string* text = nullptr) {
    try {
        action();
    } catch (const QivEngineError& error) {
        if (text != nullptr) *text = error.text();
        return error.code();
    }
    return 0;
}

}  // namespace qivtest
