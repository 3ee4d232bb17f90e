// Path and list text helpers of the updater: splitting a text at separator
// characters and bringing folder paths and URL folder parts into one form
// (forward slashes, no doubled slashes, no "/.." steps, a trailing slash).
// Free functions without state; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "support/STRING.h"

namespace VRUPD {

// The pieces of `text` between the characters that occur in `separators`, in
// order, empty pieces dropped (a text of separators only gives no piece).
std::vector<STRING> splitString(const STRING& text, const STRING& separators);
std::vector<std::string> splitStdString(const std::string& text, const std::string& separators);

// Folder form of `path`, in place: back slashes become "/" (a leading pair
// of them is kept), every run of slashes collapses to one except right after
// a ":", every "/.." step that is not at the start is removed with the folder
// name before it, and a "/" ends the result (an empty path becomes "/"). A
// "/.." counts as a step only when a "/" or the end follows it.
void normalizePath(STRING& path);
void normalizePathString(std::string& path);

}  // namespace VRUPD
