// Start-up steps of qivscanner that main runs in order: finding the
// configuration files, opening the report file, installing the signal
// handlers.
#ifndef QIV_SCANNER_STARTUP_H
#define QIV_SCANNER_STARTUP_H

#include <list>
#include <string>

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed; the
// first thing main does.
void open_standard_descriptors();

// The main configuration file named by the install information, then the
// user's file of the same name in "~/.velmor/" when it exists. Prints
// on standard error and throws StartupExit (65: the main file does not
// exist; 30: no home folder). A broken install information prints its
// error and gives no file.
std::list<std::string> findConfigFiles();

// Prepares the report file when the destination is a file: removes it
// when appending is off, creates it (mode 0640) when missing, refuses a
// symbolic link, a file the process cannot write and one owned by another
// user than the running one or root, and keeps it open.
// Returns the destination the logger should use: the open file through
// "/proc/self/fd/<n>" where that exists (so the logger writes to the file
// checked here even if the name is swapped later), else the path.
// Prints on standard error and throws StartupExit(30) on failure.
std::string open_report_file(const std::string& path, bool append);

// SIGINT and SIGTERM set flags, SIGPIPE is ignored, SIGSEGV, SIGFPE and
// SIGBUS print a line with write(2) and leave with _exit(30), on a stack of
// their own so that a stack overflow is reported too.
void install_signal_handlers();

#endif
