// Waiting on other processes in tests: for a file they make, for them to end,
// for the pid a test seam writes when a held check starts. The waits are
// generous (two minutes), so a loaded machine only makes a test slower.
#ifndef QIV_TESTSUPPORT_WAITS_H
#define QIV_TESTSUPPORT_WAITS_H

#include <sys/types.h>

#include <string>

namespace qivtest {

// Sleeps the few milliseconds each round of a wait takes.
void pause_briefly();
// Waits until something exists at `path` (links not followed).
bool wait_for(const std::string& path);
// Whether the process still runs (a zombie or a missing entry does not).
bool running(pid_t pid);
// Waits until the process no longer runs.
bool ends(pid_t pid);
// The pid a held check wrote to "<path>.started" (a line ending in a newline),
// once it is there; 0 when it never comes.
pid_t started_pid(const std::string& path);

}  // namespace qivtest

#endif
