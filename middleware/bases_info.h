// What the broker knows about the installed anti-virus bases: the release
// time written in the bases' "master.xml" and the newest modification time
// among the entries of the bases folder. MyDispatcher::loadBasesInfo stores
// both; "updater-get" and the statistics report them.
//
// Both readers block while they read (a small file, one folder listing) and
// never throw. Single thread, like the whole broker; readBasesDate uses the
// XML library, which the IPC library initialises once per process.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

namespace mw {

// At most this many bytes of "master.xml" are read: only the first start tag
// matters, and the bases are not trusted to be of a sane size.
inline constexpr std::size_t kMasterXmlReadLimit = 1024 * 1024;

// The release time from the attribute "UpdateDate" ("DDMMYYYY HHMM", local
// time of the host) of the first element of the file at `path`; 0 when the
// file is missing or unreadable, the first element has no such attribute,
// the date is malformed, or the file is not well-formed up to the end of the
// first start tag. A document type declaration is refused (0): nothing is
// ever expanded or fetched. mktime decides daylight saving; an impossible
// time gives its result -1.
std::time_t readBasesDate(const std::string& path);

// The greatest modification time (following symbolic links) of the entries
// of `folder` other than "." and ".."; 0 when the folder does not open or no
// entry's status can be read. Subfolders are not descended into.
std::time_t newestEntryTime(const std::string& folder);

}  // namespace mw
