// The broker daemon middleware. Its test settings are read from the
// environment once, here, before anything runs.
#include "config/daemon_settings.h"
#include "middleware/entry.h"

int main(int argc, char** argv) {
    QivConfig::install_daemon_settings_from_environment();
    return mw::middleware_main(argc, argv);
}
