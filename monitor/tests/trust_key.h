// Trusts the test bases' key in the engine of this process and of the
// processes it forks (kept apart: the engine's headers and the monitor's
// share type names).
#ifndef QIV_MONITOR_TESTS_TRUST_KEY_H
#define QIV_MONITOR_TESTS_TRUST_KEY_H

#include <string>

void trust_bases_key(const std::string& key);

#endif
