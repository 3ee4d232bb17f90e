// Settings that let tests run the broker without touching the host's fixed
// places and without waiting for real minutes. Each comes from the process's
// daemon settings (config/daemon_settings.h), which read the environment
// once; unset (or invalid) means the product's value.
//
//  QIV_MW_TMPDIR         folder for the temporary configuration and object
//                        lists of scanner and updater runs (default "/tmp/")
//  QIV_MW_CHILD_LIMIT    seconds a child may take to connect or to end
//                        before it is killed (default 120)
//  QIV_MW_PERIOD         seconds between two schedule and statistics
//                        heartbeats (default 60)
//  QIV_MW_OUTPUT_GRACE   seconds a peer may stay above PeerOutputLimit before
//                        it is disconnected (default 30)
//  QIV_MW_CLOCK_START    seconds since the epoch at which the broker's clock
//                        starts; it then runs with real time. Installed as the
//                        reactor's Net::Clock, so every time the broker reads
//                        comes from it.
//
// The socket path and DirToStoreFiles are set by the configuration file.
#pragma once

#include <string>

namespace mw::seams {

std::string temp_folder();
int child_limit_seconds();
int heartbeat_period_seconds();
int output_grace_seconds();
// Installs the clock of QIV_MW_CLOCK_START when it is set.
void install_clock();

}  // namespace mw::seams
