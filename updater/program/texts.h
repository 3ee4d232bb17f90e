// The updater program's own texts: messages, keys, sections, file names.
// Spelled as the program has always written them, odd blanks and spelling
// included: scripts and the broker match some of them as they are.
#ifndef QIV_UPDATER_PROGRAM_TEXTS_H
#define QIV_UPDATER_PROGRAM_TEXTS_H

namespace renewix::text {

// ---- Identity and version ----------------------------------------------------------
inline constexpr const char* kLogIdentity = "Renewix";
// Fills the first "%s" of kVersionLine and kBannerLine; kVersion and kBuildNumber fill the rest,
// in that order.
inline constexpr const char* kProductName = "Velmor Renewix";
inline constexpr const char* kVersion = "5.7.13/RELEASE";
inline constexpr int kBuildNumber = 58;
// The ID looked for in the install information. An entry with another ID does not count, even if
// its section is called 1046.
inline constexpr int kApplicationId = 1046;
// Ends with a blank because the compile date and time follow on the same line. kBannerLine is the
// same text without that tail.
inline constexpr const char* kVersionLine = "%s %s build #%d, compiled ";
inline constexpr const char* kBannerLine = "%s %s build #%d";
// The version output has two more lines after the version itself, and the tests accept neither
// more nor fewer.
inline constexpr const char* kNotice1 = "Copyright (C) 2007-2026 Velmor. All rights reserved.";
inline constexpr const char* kNotice2 =
    "Keeps the anti-virus bases of the Velmor suite up to date.";

// In getopt's form: a letter followed by a colon takes an argument, so h, v, s, r, k, q and e
// stand alone and c, b, d, t, u, x, l and g need a value. A new letter also belongs in kUsage.
inline constexpr const char* kOptionString = "hvsrkqec:b:d:t:u:x:l:g:";
// Takes the program's name as its one argument. The tests hold their own copy and expect 17 lines,
// so both must change together.
inline constexpr const char* kUsage =
    "Usage: %s [-v|h|r|s|q|k|e] [-c cfile] [-b bpath] [-t tpath]\n"
    "\t [-u rdir] [-x rdir] [-l log] [-g url] [-d pfile]\n"
    "   -v       Show program version and exit\n"
    "   -h       Show this message and exit\n"
    "   -r       Rollback last update\n"
    "   -s       Show update sites info\n"
    "   -k       Skip exec for postupdate command\n"
    "   -c cfile Use file <cfile> as a configuration file.\n"
    "   -b bpath Set backup path to <bpath>\n"
    "   -t tpath Set path for temp files to <tpath>\n"
    "   -u rdir  Retranslation product update to <rdir>\n"
    "   -x rdir  Retranslation all updates to <rdir>\n"
    "   -l lfile Writes log in file <lfile> in append mode.\n"
    "   -d pfile Write pid in file <pfile>.\n"
    "   -g url   Update server URL.\n"
    "   -q       disable program output.\n"
    "   -e       display only critical errors.\n";

// ---- Messages of the entry and the run -------------------------------------------------
inline constexpr const char* kNotADirectory = "Path %s is not an existing directory.";
// One text for three cases: no install file, a file without an entry, and a file with a line that
// cannot be read.
inline constexpr const char* kNoInstallInfo = "Can't load install info. No product installed";
// The id goes in as text, so the integer kApplicationId must be turned into a string before it is
// passed.
inline constexpr const char* kNotInstalled =
    "Can't update product with ID=%s. Product not installed";
inline constexpr const char* kProcessReturnCode = "Process return code:%d";
// Printed when SIGTERM or SIGINT ends the run, which then returns 10.
inline constexpr const char* kTerminating = "Terminating updater";
// Takes the file and then the reason, which is either the system's error text, such as "No such
// file or directory", or one of the reader errors further down.
inline constexpr const char* kCannotLoadConfig = "Could not load configuration file %s: %s";
// Not the product's old text: the warning about a proxy password that
// others can read, and the failures of the key files of section "path".
inline constexpr const char* kReadableSecret =
    "Configuration file %s holds a proxy password and is readable by group or others";

// ---- Run driver --------------------------------------------------------------------------
inline constexpr const char* kCannotChangeGroup = "Cannot change group to %d: %s";
// Takes the numeric id, not the name from the configuration, and then the reason. A test looks for
// the words "Cannot change" shared with the group's message.
inline constexpr const char* kCannotChangeUser = "Cannot change user to %d: %s";
// The reason may be kAccessFailedTempDir with the path, so the folder can appear twice in one
// line.
inline constexpr const char* kCannotSetTempDir = "Can't set temp dir to %s: %s";
inline constexpr const char* kCannotSetInitTempDir = "Can't set init temp dir to: %s";
inline constexpr const char* kConfigurationFile = "Configuration file: %s";
// Host and port are both strings here, unlike in kUseProxy, whose port is an integer. The run goes
// on after this message; an unknown broker host does not stop the update.
inline constexpr const char* kCannotResolveMiddleware =
    "GUI interaction disabled. Cannot resolve address: %s:%s";
// Also given when the path exists but is a plain file, not just when nothing is there.
inline constexpr const char* kBackupNotDirectory =
    "Can't set backup dir to %s: directory does not exists";
inline constexpr const char* kBackupNotResolved =
    "Can't set backup dir to %s: Can't resolve backup path";
// Has a slash at both ends, so it joins two parts of a path without another one.
inline constexpr const char* kBackupSuffix = "/data/";
inline constexpr const char* kUseProxy = "Use proxy: '%s:%d'";
inline constexpr const char* kCoreRetCode = "Core ret code: '%d'";
inline constexpr const char* kCannotExecCommand = "Can't exec command '%s'";
inline constexpr const char* kCommandExitCode = "Command %s was executed with code %d";
inline constexpr const char* kNoSitesFileName = "Can't detect filename for file with site info";
// Printed above the list, in which each line is an address, two tabs and the regions.
inline constexpr const char* kSitesInfoHeader = "Update sites info (URL and regions)";
// Lower case, unlike kDefaultOS further down; the two are separate values and must not be merged.
inline constexpr const char* kRunOS = "linux";
inline constexpr const char* kComponentUpdater = "Updater";
inline constexpr const char* kComponentAVS = "AVS";
// Not the product's old text: a user switch that did not fully take.
inline constexpr const char* kSwitchNotComplete = "the switch did not take";

// ---- Pid file, child commands, temporary folder ----------------------------------------------
inline constexpr const char* kCheckPidFile = "Check renewix pid file %s";
// A symbolic link at the path ends here too, with the reason "Too many levels of symbolic links",
// and the run returns 11.
inline constexpr const char* kCannotOpenPidFile = "Could not open pid file %s: %s";
// Given when another process holds the lock on the pid file. The number in the file does not
// decide: a stale file without a lock is taken over.
inline constexpr const char* kOtherInstance = "Other renewix instance is running.";
inline constexpr const char* kWritingPidFile = "Writing renewix pid to file %s";
inline constexpr const char* kCannotLockPidFile = "Could not lock pid file %s: %s";
inline constexpr const char* kRemovingPidFile = "Removing renewix pid file %s";
inline constexpr const char* kCannotRemovePidFile = "Could not remove pid file %s: %s";
inline constexpr const char* kCannotOpenLogFile = "Can't open log file: %s";
inline constexpr const char* kExecutingCommand = "Executing command %s";
inline constexpr const char* kCannotCreateScript = "Can't create temp file '%s' for exec command";
// The two blanks before "%s" are part of the text.
inline constexpr const char* kAbnormalTermination =
    "Executing of command  %s was abnormal terminated";
inline constexpr const char* kShell = "/bin/sh";
// A prefix and not a format: the path is appended to it, as with kCannotCreateTempPath.
inline constexpr const char* kAccessFailedTempDir = "Access failed to temp dir, ";
inline constexpr const char* kCannotCreateTempPath = "Can't create temp path ";
// Shows errno as a number, where the pid file messages take the reason as text.
inline constexpr const char* kCannotStat = "Error. Can't get stat for file %s, errno: %d";
// Sixty characters: 10 digits, 26 capitals and the small letters up to x. An index must stay below
// 60; 60 is the closing null and 61 lies outside the string.
inline constexpr const char* kNameAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwx";

// ---- Engine callbacks --------------------------------------------------------------------
inline constexpr const char* kCheckingNewBases = "Checking new bases...";
inline constexpr const char* kSkipBasesCheck = "Skip new bases check, AVBasesTestPath is not set";
inline constexpr const char* kBasesTestMissing = "Can't check new bases, util '%s' doesn't exists.";
inline constexpr const char* kCancelCannotExec = "Cancel update. Can't exec command '%s'";
inline constexpr const char* kCancelCorrupted = "Cancel update. New bases corrupted";
inline constexpr const char* kNoRollbackInRetranslation =
    "Ini-updater does not create rollback information in retranslatin mode";
inline constexpr const char* kInconsistentLocalFiles =
    "Rollback information is not created, because local files were not consistent before "
    "update operation";
inline constexpr const char* kRollbackFileName = "rollback.conf";
// Ends with a slash, so that a file's name can be appended directly.
inline constexpr const char* kDiffFolder = "diffs/";
inline constexpr const char* kLanguage = "English";
// The percent signs belong to the names. They keep "%Folder%" from being found inside
// "%BaseFolder%" or "%DataFolder%", so the order of replacement does not matter for these.
inline constexpr const char* kPathVariables[] = {"%UpdateRoot%", "%BaseFolder%", "%Folder%",
                                                 "%DataFolder%", "%TORPBaseFolder%"};

// ---- Journal -----------------------------------------------------------------------------
inline constexpr const char* kDownloadingFile = "Downloading file ";
// The blank at the end parts the text from the file name put after it.
inline constexpr const char* kStagePrefix = "=== ";
inline constexpr const char* kUpdateSucceeded = "Update '%s' completed successfully";
// This and the five texts after it take the product's name inside single quotes. The failed form
// for an update is what a run with "-e" still prints, and the report file gets it with the letter
// F.
inline constexpr const char* kUpdateFailed = "Update '%s' failed";
inline constexpr const char* kRetranslationSucceeded = "Retranslation '%s' completed successfully";
inline constexpr const char* kRetranslationFailed = "Retranslation '%s' failed";
inline constexpr const char* kRollbackSucceeded = "Rollback '%s' completed successfully";
inline constexpr const char* kRollbackFailed = "Rollback '%s' failed";

// ---- Broker events -----------------------------------------------------------------------
inline constexpr const char* kEventStart = "renewix_start";
inline constexpr const char* kEventProgress = "renewix_progress";
inline constexpr const char* kEventSource = "renewix_upd_source";
inline constexpr const char* kEventFileStart = "renewix_file_start";
inline constexpr const char* kEventBasesCheck = "renewix_avbase_check";
// Begins with the whole of kEventBasesCheck, so the events must be told apart by their full names
// and not by a prefix.
inline constexpr const char* kEventBasesCheckDone = "renewix_avbase_check_done";
inline constexpr const char* kMemberUrl = "url";
inline constexpr const char* kMemberFileName = "file_name";

// Environment seam: seconds the bases test may run (default 600).
inline constexpr const char* kBasesTestLimitVariable = "QIV_RENEWIX_BASETEST_SECONDS";
// In seconds like the variable above, which makes ten minutes.
inline constexpr int kBasesTestLimitSeconds = 600;

// ---- Install information -----------------------------------------------------------
inline constexpr const char* kKeyId = "ID";
// Names the configuration file to load when "-c" is not given; with "-c" it is not used.
inline constexpr const char* kKeyDefaultConfig = "DEFAULTCONFIG";
inline constexpr const char* kKeyVersion = "VERSION";
inline constexpr const char* kKeyName = "NAME";

// ---- Configuration sections and keys -----------------------------------------------
inline constexpr const char* kSectionPath = "path";
inline constexpr const char* kSectionLocale = "locale";
inline constexpr const char* kSectionNetwork = "network";
// Holds User and Group, and is a section apart from "updater.options"; in the same way "path" is
// apart from "updater.path". A key looked up under the shorter name is not found in the longer
// one.
inline constexpr const char* kSectionOptions = "options";
inline constexpr const char* kSectionUpdaterPath = "updater.path";
inline constexpr const char* kSectionUpdaterOptions = "updater.options";
inline constexpr const char* kSectionUpdaterReport = "updater.report";

inline constexpr const char* kKeyDateFormat = "DateFormat";
inline constexpr const char* kKeyTimeFormat = "TimeFormat";
// The value is written as host:port, and the host may be a name that has to be resolved.
inline constexpr const char* kKeyMiddlewareAddress = "MiddlewareAddress";
inline constexpr const char* kKeyBasesPath = "BasesPath";
inline constexpr const char* kKeyTrustedKeyFile = "TrustedKeyFile";
inline constexpr const char* kKeySignature6KeyFile = "Signature6KeyFile";
inline constexpr const char* kKeyUser = "User";
inline constexpr const char* kKeyGroup = "Group";
// Read from "updater.path". "-d" replaces it: the configured file may then be locked by another
// process without stopping the run.
inline constexpr const char* kKeyPidFile = "PidFile";
inline constexpr const char* kKeyUploadPatchPath = "UploadPatchPath";
inline constexpr const char* kKeyDiffUtilPath = "DiffUtilPath";
inline constexpr const char* kKeyBackUpPath = "BackUpPath";
inline constexpr const char* kKeyAVBasesTestPath = "AVBasesTestPath";
// Silences the console as "-q" does, but "-e" on the command line still lets critical errors
// through.
inline constexpr const char* kKeyKeepSilent = "KeepSilent";
inline constexpr const char* kKeyUseUpdateServerUrl = "UseUpdateServerUrl";
// The tests set this together with UseUpdateServerUrl, so that their runs use the folder in
// UpdateServerUrl as the single source.
inline constexpr const char* kKeyUseUpdateServerUrlOnly = "UseUpdateServerUrlOnly";
inline constexpr const char* kKeyPostUpdateCmd = "PostUpdateCmd";
inline constexpr const char* kKeyPostRetranslateCmd = "PostRetranslateCmd";
inline constexpr const char* kKeyUpdateBases = "UpdateBases";
inline constexpr const char* kKeyRegionSettings = "RegionSettings";
inline constexpr const char* kKeyUpdateServerUrl = "UpdateServerUrl";
inline constexpr const char* kKeyConnectTimeout = "ConnectTimeout";
// When this is on, ProxyAddress or the environment must give an address, or the load ends with
// kNoProxyAddress.
inline constexpr const char* kKeyUseProxy = "UseProxy";
inline constexpr const char* kKeyProxyAddress = "ProxyAddress";
inline constexpr const char* kKeyPassiveFtp = "PassiveFtp";
// With "no" the report file is emptied at the start of a run, with "yes" it is kept and written
// on. Neither applies when "-l" names another log: the report file is then left as it is.
inline constexpr const char* kKeyAppend = "Append";
inline constexpr const char* kKeyReportFileName = "ReportFileName";
inline constexpr const char* kKeyReportLevel = "ReportLevel";
// Retired keys of "updater.options": an error when they are given.
inline constexpr const char* kDeprecatedKeys[] = {"ExtraWgetOptions", "RandomServerOrder",
                                                  "ReloadApplication", "ShowExternalCmdOutput"};

inline constexpr const char* kProxyScheme = "http://";
// Goes before the upper-case name whenever it is set, even to an empty value.
inline constexpr const char* kProxyEnvironment = "http_proxy";
inline constexpr const char* kProxyEnvironmentUpper = "HTTP_PROXY";

inline constexpr const char* kDefaultOS = "Linux";
// This and kDefaultTimeFormat are strftime patterns, giving day-month-year and
// hours:minutes:seconds. They must not be passed to printf, where the same letters mean other
// things.
inline constexpr const char* kDefaultDateFormat = "%d-%m-%Y";
inline constexpr const char* kDefaultTimeFormat = "%H:%M:%S";
inline constexpr const char* kDefaultUpdateBases = "all";

// ---- Reader errors ---------------------------------------------------------------------
inline constexpr const char* kLineErrorPrefix = "Config error in line ";
inline constexpr const char* kNotKeyValue = "not a key=value pair";
inline constexpr const char* kNoSection = " belongs to no section";  // "key " + key + this
inline constexpr const char* kNotDirectory = " is not an existing directory";  // "path " + value
// The texts here that begin with blanks follow a colon or a value, so the blanks are part of the
// finished line and not stray ones.
inline constexpr const char* kCannotResolveBases = "  Can't resolve base path : ";
inline constexpr const char* kCannotResolveBackup = "  Can't resolve backup path : ";
inline constexpr const char* kNoSuchUser = "  no such user : ";
inline constexpr const char* kNoSuchGroup = "  no such group :  ";
inline constexpr const char* kFound = " found";
inline constexpr const char* kCannotReadFile = "Could not read file ";
inline constexpr const char* kNotInteger = " is not a valid integer number";
// The value goes before and the limit after, with a blank on each side: 5 against a limit of 10
// reads "5 is less than minimum allowed value 10".
inline constexpr const char* kBelowMinimum = " is less than minimum allowed value ";
inline constexpr const char* kAboveMaximum = " is greater than maximum allowed value ";
inline constexpr const char* kNotBoolean = " is not a valid boolean value";
inline constexpr const char* kInvalidKey = " invalid key ";
inline constexpr const char* kDeprecatedKey = " deprecated key ";
inline constexpr const char* kCannotUseKeyFile = "Cannot use key file ";

// This and the three texts after it carry no line number, as a setting that is absent has no line
// to point at.
inline constexpr const char* kNoBasesPath = "Config error: Bases path not found";
inline constexpr const char* kNoBackupPath = "Config error: Backup path not found";
inline constexpr const char* kNoUpdateServerUrl = "Config error: Update server url is empty";
inline constexpr const char* kNoProxyAddress =
    "Config error: Proxy address not found neither in the config file or enviroment.";
// The address is appended without its user and password, so these do not reach the console or the
// log.
inline constexpr const char* kBadProxyAddress = "Bad proxy address ";

}  // namespace renewix::text

#endif
