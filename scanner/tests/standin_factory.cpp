// The engine of the test program qivscanner_standin.
#include <memory>

#include "scanner/engine_port.h"
#include "scanner/tests/standin_engine.h"

std::unique_ptr<ScanEngine> make_scan_engine() {
    return std::make_unique<StandInEngine>();
}
