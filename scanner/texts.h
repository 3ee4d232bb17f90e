// The scanner's own texts: messages, event and command names, exit codes.
// Spelled exactly as the rest of the system (the broker, administrators'
// scripts reading report files) expects them, misspellings included.
#ifndef QIV_SCANNER_TEXTS_H
#define QIV_SCANNER_TEXTS_H

#include <cstdint>

namespace scanner_text {

// Exit codes of the process.
enum ExitCode : int {
    // The enum is unscoped over int, so a value converts to the process's return value without a
    // cast. A POSIX parent sees only the low eight bits of the status, so a new code must stay
    // below 256: 256 itself would arrive as 0 and read as kExitOk.
    kExitOk = 0,
    kExitCured = 5,
    kExitProtected = 10,
    kExitCorrupted = 15,
    kExitSuspicious = 20,
    kExitWarnings = 21,
    kExitInfected = 25,
    kExitFatal = 30,
    kExitBasesNotFound = 50,
    kExitBasesCorrupted = 55,
    kExitNoConfig = 65,
    kExitBadOption = 66,
};

inline constexpr const char* kProgramName = "qivscanner";
// The trailing space is part of the text, so whatever is joined to it needs no separator of its
// own.
inline constexpr const char* kProductName = "Velmor Anti-Virus On-Demand Scanner ";
inline constexpr const char* kPlatform = "Linux";
inline constexpr const char* kVersion = "5.7.13/RELEASE";
inline constexpr int kBuild = 36;
inline constexpr const char* kRightsLine1 = "Copyright (C) Velmor Lab. All rights reserved.";
inline constexpr const char* kRightsLine2 = "Anti-virus engine and bases by Velmor Lab.";

// Walk and checks.
inline constexpr const char* kUnsupportedType = "unsupported file type";
inline constexpr const char* kNotDeviceOrRegular = "not a device or regular file";
// Starts with a space because it follows a path: for a looping link /t/a/up the error text reads
// "/t/a/up recursive directory loop detected". Trimming it would run the path and the message
// together.
inline constexpr const char* kLoopDetected = " recursive directory loop detected";
inline constexpr const char* kMakingBackupError = "Making backup error";
// Ends in a colon and a space so that a detail can be appended, unlike its neighbours, which are
// whole messages.
inline constexpr const char* kMakingActionError = "Making action error: ";
inline constexpr const char* kFileReadingError = "File reading error";

// Broker events and commands.
inline constexpr const char* kEvStart = "scanner_start";
inline constexpr const char* kEvScanFile = "scanner_scan_file";
inline constexpr const char* kEvProgress = "scanner_progress";
inline constexpr const char* kEvScanObject = "scanner_scan_object";
inline constexpr const char* kEvScanDone = "scanner_scan_done";
inline constexpr const char* kEvScanError = "scanner_scan_error";
inline constexpr const char* kEvBeat = "scanner_beat";
inline constexpr const char* kEvAskCure = "scanner_ask_cure";
inline constexpr const char* kEvFinish = "scanner_finish";
inline constexpr const char* kEvError = "scanner_error";
inline constexpr const char* kCmdStop = "scanner_stop";
inline constexpr const char* kCmdPause = "scanner_pause";
inline constexpr const char* kCmdContinue = "scanner_continue";
// The same string as kEvAskCure, so the name alone does not tell the event from the command; only
// the direction of the message does. A change to one has to be made to the other.
inline constexpr const char* kCmdAskCure = "scanner_ask_cure";

// Broker link: stop reasons and debug lines.
inline constexpr const char* kCannotConnect = "Cannot connect to middleware at ";
// This text and the next two end in a space and take a detail after them, while kProtocolError
// stands alone.
inline constexpr const char* kSendFailed = "Error sending response to middleware : ";
inline constexpr const char* kPollFailed = "Error poll data from Middleware : ";
inline constexpr const char* kReadFailed = "Error reading data from Middleware : ";
inline constexpr const char* kProtocolError = "Middleware  protocol error";
inline constexpr const char* kUnknownResponse = "Unknown response ";
inline constexpr const char* kExpectedContinue = "Expected to recieve continue command";
inline constexpr const char* kStopReceived = "stop command recieved";
inline constexpr const char* kPauseReceived = "pause command recieved";
inline constexpr const char* kContinueReceived = "continue command recieved";
inline constexpr const char* kAskCureReceived = "ask_cure command recieved";
inline constexpr const char* kWaitForContinue = "wait for continue command";

// Console and start-up.
inline constexpr const char* kSummaryFormat =
    "Scan summary: Files=%d Folders=%d Archives=%d Packed=%d Infected=%d Warnings=%d "
    "Suspicios=%d Cured=%d CureFailed=%d Corrupted=%d Protected=%d Error=%d "
    "ScanTime=%.2d:%.2d:%.2d ScanSpeed=%.3f Kb/s";
// Carries its own newline, unlike kSecurityError below, so code that prints both has to end the
// line itself only for the second.
inline constexpr const char* kCrashMessage =
    "Scanning sigmentation fault, please send a report to Velmor Lab\n";
inline constexpr const char* kSecurityError =
    "Security error: real user id is not equal to effective user id";

}  // namespace scanner_text

#endif
