// Stand-in of the engine's callback interface with the two operations the
// transports call, until the engine's own declaration is merged.
#pragma once

#include <cstdint>

#include "engine/log.h"

namespace VRUPD {

class CallbackInterface {
public:
    explicit CallbackInterface(Log* log) : log(log) {}
    virtual ~CallbackInterface() = default;
    virtual bool updateAborted() { return false; }
    void bytesTransferred(uint32_t count) { receivedBytes += count; }

    Log* log;
    uint32_t expectedBytes = 0;
    uint32_t receivedBytes = 0;
};

}  // namespace VRUPD
