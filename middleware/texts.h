// The broker's own texts, spelled as its users and peers know them.
#pragma once

namespace mw::text {

// Configuration.
inline constexpr const char* kNoConfigPath =
    "Invalid installation, can't find path to configuration file";
inline constexpr const char* kConfigOpen = "Failed to open config file";
inline constexpr const char* kConfigEmpty = "Empty config file";
// The compiler joins the two adjacent literals into one message, so the space that ends the first
// one is what separates "section" from the bracketed name. As worded, both limits belong to the
// range: 0 and 9 are accepted, -1 and 10 are not.
inline constexpr const char* kReportLevelRange =
    "LogsLevel must integer greater or equal to 0 and less or equal to 9 in section "
    "[middleware.options]";
// Ends in a slash, so a file name can be appended to it directly.
inline constexpr const char* kDefaultStoreDir = "/var/opt/velmor/";

// Poll loop.
inline constexpr const char* kGetFlags = "Failed to get socket flags";
inline constexpr const char* kSetNonBlock = "Failed to set nonblock mode on socket";
inline constexpr const char* kAddInvalid = "Manager::add Trying to insert invalid socket";
inline constexpr const char* kAddUsed = "Manager::add Trying to insert socket with used descriptor";
inline constexpr const char* kRemoveMissing = "Manager::remove Trying to remove non exist socket";
inline constexpr const char* kPollErrors = "Manager::run poll return errors";
// Ends in its own line break, unlike the other texts here; a writer that adds one as well prints
// an empty line.
inline constexpr const char* kCorruption = "data corruption, invalid socket in poll\n";

// Entry.
inline constexpr const char* kBanner = "Velmor for unix middleware program 5.7.17/RELEASE";
// Two lines with a break between them but none after the second, so whoever prints this has to end
// the last line.
inline constexpr const char* kUsage = "\t-h\tthis message\n\t-v\tprint version info";
inline constexpr const char* kNotRun = "middleware is not run";
inline constexpr const char* kUnknownParam = "unknown command line parameter: ";
inline constexpr const char* kNotStarted = "another instance of middleware is not started";
// The path follows directly, hence the trailing space. socket_address wraps this in std::string
// first, because two plain pointers cannot be added. It uses the same text for an empty path and
// for one that is too long, so the message alone does not tell which it was.
inline constexpr const char* kOpenSocket = "Failed to open UNIX-socket to ";
inline constexpr const char* kBind = "Failed to bin unix socket to ";
inline constexpr const char* kAnotherRunning = "another instance is running";
inline constexpr const char* kNoAddress = "MiddlewareAddress is not set in [network] section";
inline constexpr const char* kNoBasesPath = "BasesPath is not set in [path] section";
// Goes in front of a name, with kPathNotSetSuffix behind it. With "bases" in the middle the result
// is "path to bases is not set in configuration file"; both inner spaces come from the two halves.
inline constexpr const char* kPathNotSetPrefix = "path to ";
inline constexpr const char* kPathNotSetSuffix = " is not set in configuration file";
inline constexpr const char* kNormalExiting = "normal exiting";
inline constexpr const char* kExiting = "exiting";
// Has to be compared by content, with strcmp or as a std::string: == on two const char* compares
// addresses, and an argument handed to main does not share this literal's address.
inline constexpr const char* kNoDaemon = "--nodaemon";
inline constexpr const char* kUsersGroup = "vrusers";
inline constexpr const char* kRootStop = "root-stop-middleware";

// Peers and sentinels.
inline constexpr const char* kNoPermission = "you have no permissions to execute such request";
inline constexpr const char* kNoPeerInfo = "can't retrieve info about connected peer";

// Sizes of stored values: "<what> is too large, at most N bytes", "<what> is
// too long, at most N bytes".
inline constexpr const char* kTooLarge = " is too large, at most ";
// Stands between one of the names below and a number, with kBytes last: kIncludePathWhat and a
// limit of 100 give "include path is too long, at most 100 bytes".
inline constexpr const char* kTooLong = " is too long, at most ";
inline constexpr const char* kBytes = " bytes";
inline constexpr const char* kTaskParamsWhat = "on-demand task";
inline constexpr const char* kTaskInfoWhat = "taskinfo";
inline constexpr const char* kExtWhat = "ext";
inline constexpr const char* kRunArgumentWhat = "run argument";
// UPDStart hands this and kExtWhat to checkValueBytes as the name of the value being measured;
// both are spelled like the request's own keys.
inline constexpr const char* kOnStartWhat = "on_start";
inline constexpr const char* kIncludePathWhat = "include path";
inline constexpr const char* kExcludeDirWhat = "excluded folder";
inline constexpr const char* kExcludeMaskWhat = "excluded mask";

// On-demand tasks.
inline constexpr const char* kBadIncludePath =
    "include path must not hold a line break or a NUL character";
inline constexpr const char* kBadExcludeDir =
    "excluded folder must not hold a line break, a NUL character or ':'";
// Like the text for excluded folders, this one also rules out ':', which the text for include
// paths does not mention.
inline constexpr const char* kBadExcludeMask =
    "excluded mask must not hold a line break, a NUL character or ':'";
inline constexpr const char* kNoSuchOds = "No such ODS";
inline constexpr const char* kNoSuchTask = "no such task";
inline constexpr const char* kAddNotAllowed = "Adding ODS-task by you is not allowed";
// Begins with a space because its subject is put in front.
inline constexpr const char* kNotGui = " is not GUI";
inline constexpr const char* kBadArgCount = "Invalid number of arguments";
// The limit is appended and ends the message; unlike the size texts it takes no unit.
inline constexpr const char* kTooManyTasks = "too many on-demand tasks of this user, at most ";

// Schedule.
inline constexpr const char* kFailedToFindId = "failed to find such id";
// Differs from kFailedToFindId in wording, so a peer that compares texts sees two distinct
// answers; merging them would change what it receives.
inline constexpr const char* kCannotFindId = "cannot find such id";
inline constexpr const char* kTooManySchedEntries =
    "too many schedule entries of this user, at most ";
// Runs of schedule entries.
inline constexpr const char* kInvalidTaskId = "Invalid taskid";
inline constexpr const char* kUnknownStartFailure = "unknown exception during starting event";
// Scanner runs.
inline constexpr const char* kTempFileFailed = "failed to create tmporary file";
inline constexpr const char* kChildFailed = "failed to create child proccess";
inline constexpr const char* kTooManyUserScanners =
    "too many scanners of this user running at once, at most ";
inline constexpr const char* kTooManyScanners = "too many scanners running at once, at most ";

// Updater runs, updater methods and the monitor's init script.
inline constexpr const char* kInvalidCommand = "Invalid command";
inline constexpr const char* kForkFailed = "Failed to fork";
inline constexpr const char* kRenewixFailedToStart = "renewix has failed to start";
// One text covers three values because UPDStart checks the finished proxy string, in which user,
// password and address are already joined.
inline constexpr const char* kBadProxy =
    "proxy address, user and password must not hold a line break or a NUL character";
inline constexpr const char* kBadRegion = "region must not hold a line break or a NUL character";
inline constexpr const char* kBadUpdateUrl =
    "update URL must not hold a line break or a NUL character";

// Monitor methods.
inline constexpr const char* kEmptyRequest = "Empty request";
inline constexpr const char* kBadHashType = "invalid hash_type (md5 and crc32 only)";
inline constexpr const char* kBadBasesSet = "invalid avbases_set (standard|extended|redundant)";
inline constexpr const char* kBadMonitorListEntry =
    "monitor list entries must not hold ':', a line break or a NUL character";

}  // namespace mw::text
