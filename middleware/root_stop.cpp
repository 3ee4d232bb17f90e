/*
 * Handles the request with one call to the Manager, leaving both messages untouched.
 */
#include "middleware/root_stop.h"

#include "middleware/manager.h"

namespace mw {

void RootStopMe::execute(const ipc::Response&, ipc::Response&) {
    Manager::instance().stop();
}

}  // namespace mw
