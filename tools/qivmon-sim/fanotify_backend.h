// The fanotify back end of qivmon-sim: real opens, executions, writes,
// removals and renames in the marked folders of this kernel become device
// requests, and the daemon's verdicts answer the opens.
//
// Content groups (FAN_CLASS_CONTENT, FanotifyOptions::groups of them) hold
// the opens: each folder of the trees is marked with FAN_OPEN_PERM and
// FAN_OPEN_EXEC_PERM on its children in one of them (folders are given the
// groups in turn as they are marked, so that the openers of different
// folders wait on different groups: every answer written to a group wakes
// each process waiting on that group), and with FAN_CLOSE_WRITE in all of
// them (see the module's cache below); a notification group
// (FAN_REPORT_DFID_NAME) marks them for removals, renames and new
// subfolders, which are marked in turn. Folders are opened and marked
// one below the other (openat), so a tree of any depth is marked; the back
// end knows each marked folder by device and inode (and a file handle), and
// a folder moved out of the trees loses its marks when the move is reported.
//
// An open reported by a content group is about a file under a mark: it is
// placed by identity, never by how a path reads to the opener (a bind mount
// in another mount namespace reads differently). An open made through the
// mount the back end marked the tree on is named by the event's own
// descriptor (the name the opener used); any other is reopened by its handle
// through that mount. The folder that path names must be a marked folder
// (device and inode) that holds the file (device and inode) under that name.
// The opener's uid (its real one) is asked of its pidfd. An open whose file
// cannot be placed so (removed, a path longer than PATH_MAX, a name outside
// the marked folders) is refused. Placed opens become OPEN and EXEC requests,
// held until the daemon's answer, the time-out (then allowed) or the close of
// the device (then allowed). A refusal refuses. An allow allows only when the
// name asked about still gives the held file unchanged (device, inode, size,
// change time); otherwise the file is asked about again under its present
// name, and refused when it has none left, or when it has changed under
// kMaxAsks checks (a file kept moving would otherwise wait for the time-out,
// which allows).
//
// Writes closed become CLOSE requests, removals UNLINK and renames RENAME
// (one for the old name, one for the new). These notifications wait in a
// queue of their own, one per name (a later one for a pending name is merged
// into it), at most kNotesPerUser per user and kNotesTotal in all (beyond,
// they are dropped and counted: the daemon's results are kept per file, so a
// lost notification costs a check, never a verdict); they are sent a few at
// a time, taking turns between users, after the held opens. An open is never
// allowed because the queue ids (65536) are taken: it waits for a free one.
//
// Opens are allowed at once, without a request, while no daemon holds the
// device open for writing, for the stand-in's own process tree, for the
// daemon's process and its descendants, and for processes made trusted by
// 0x4B10 or exempt by 0x4B11 (for as long as that process lives: processes
// are known by pidfd, and their ends are watched all together, so that an
// open costs no read of /proc nor a system call of its own once its process
// is known; a new process's parents are looked at up to the first one
// known).
//
// The module's cache: with the cache-size request 0x40044B21 above 0, the
// daemon's allows of OPEN and EXEC are kept for that many files (the oldest
// goes first), by device and inode, with the file's stamp and modify time
// and the name asked about. A later open of the file is allowed without a
// request while the file is unchanged, has one name only and that name is
// still the one asked about, and nobody holds it open for writing (a read
// lease can be taken); otherwise its entry goes and the open is asked
// about. A write closed drops the file's entry, and an allow for a request
// asked before a write of the file closed is not kept. An entry answers only
// the opens of the content group that held the allowed open. Every group
// reports every write closed in the trees, and drops its own entries for it
// before it is read again: so an open read in any group after the write was
// closed finds no entry of that group from before, also for a file reached
// through folders of two groups (a hard link made later, a rename to
// another folder and back); and a write, reported once per group, stales
// the allows of each group once only.
// Every cache-size request (the same size too), a daemon registering, the
// last daemon going and a folder moved out of the trees (its files may be
// written unreported there) empty the cache, and allows for requests asked
// before are not kept. Refusals are never kept; size 0 keeps nothing.
//
// Held opens are read by several threads (FanotifyOptions::threads), each
// serving any content group: one at a time waits on an epoll of the groups,
// reads a few events of a group with events and applies the writes closed
// among them, then hands the turn on and answers its opens while the next
// thread reads; so an open read after a write was closed never finds the
// file's old entry. A lone open while no other thread answers one is
// answered within the turn, and the thread keeps the turn. (One waiting
// thread rather than a group waking any of them: the thread that has just
// answered a lone open is the one woken for the next, warm, where another
// would first have to wake up.) The daemon's answers are carried out
// outside the back end's lock; those of a write of several records go to
// the reading threads (through the same epoll), a few each, so that the
// daemon's write returns at once. Another thread reads the notification
// group and times requests out.
//
// Needs root (CAP_SYS_ADMIN). One per stand-in; the hooks may be called from
// any thread.
#ifndef QIV_TOOLS_QIVMON_SIM_FANOTIFY_BACKEND_H
#define QIV_TOOLS_QIVMON_SIM_FANOTIFY_BACKEND_H

#include <memory>
#include <string>
#include <vector>

#include "device.h"

namespace qivsim {

struct FanotifyOptions {
    std::vector<std::string> folders;  // the trees to protect
    int timeout_ms = 30000;            // how long an open waits for a verdict
    std::size_t queue_ids = 65536;     // 1 to 65536: queue ids in use at once (fewer for tests)
    int threads = 4;                   // threads answering held opens
    int groups = 4;                    // content groups the folders are shared out over
    // Folders never marked nor asked about, by their real paths: the
    // stand-in's own mount (an open of the device asked about would make the
    // daemon check, and read, its own device).
    std::vector<std::string> skip;
};

// Creates the groups, marks the trees and starts the back end's thread.
// Returns null with *error set when the kernel refuses a group or a folder
// cannot be marked. Without the notification group (an older kernel) the back
// end runs, and *error names what is missing.
std::unique_ptr<Backend> start_fanotify_backend(const FanotifyOptions& options, std::string* error);

}  // namespace qivsim

#endif  // QIV_TOOLS_QIVMON_SIM_FANOTIFY_BACKEND_H
