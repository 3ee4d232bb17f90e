// Request "root-stop-middleware": stops the loop of the process-wide Manager.
// Nobody receives an answer: the loop ends before it is written, and the
// caller waits for the hang-up instead.
#pragma once

#include "ipc/dispatcher.h"

namespace mw {

class RootStopMe : public ipc::Method {
public:
    void execute(const ipc::Response& request, ipc::Response& answer) override;
};

}  // namespace mw
