// Process-wide flags that signal handlers and the broker link set, and the
// walk and the engine callbacks read. Each is a plain flag a signal handler
// may set.
#ifndef QIV_SCANNER_STOP_FLAGS_H
#define QIV_SCANNER_STOP_FLAGS_H

#include <csignal>

// Ends the walk and the running check.
extern volatile std::sig_atomic_t stop_requested;
// SIGTERM and SIGINT were received.
extern volatile std::sig_atomic_t terminated_flag;
extern volatile std::sig_atomic_t interrupted_flag;
// A beat ("scanner_beat", spinner step) is due; set by SIGALRM.
extern volatile std::sig_atomic_t beat_due;

#endif
