// A process's line in /proc/PID/stat, read with a fixed buffer (no
// allocation), so that a worker's stop and the tests use the same reading.
#ifndef QIV_FILES_PROC_STAT_H
#define QIV_FILES_PROC_STAT_H

#include <sys/types.h>

namespace qivio {

// The numbered fields after the command name: 3 the state, 4 the parent,
// 5 the process group, 6 the session, 22 the start time in clock ticks.
struct ProcStat {
    char state = 0;
    long fields[23] = {};  // by field number; 0..3 unused
};

// Parses the text of a stat file (the command name may hold blanks and
// parentheses: the fields follow the last ')'); false when it has no state.
bool parse_proc_stat(const char* text, ProcStat* out);
// Reads the process's stat file; false when the process is gone.
bool read_proc_stat(pid_t pid, ProcStat* out);
// Whether the process exists and is no zombie.
bool process_alive(pid_t pid);

}  // namespace qivio

#endif
