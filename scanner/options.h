// The scanner's command line: a small option parser in the manner of
// getopt (options may be grouped, an argument may be attached or be the next
// word, "--" ends the options, other words are path arguments), the usage
// text, the banner, and the second pass that applies options on top of the
// configuration.
#ifndef QIV_SCANNER_OPTIONS_H
#define QIV_SCANNER_OPTIONS_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "scanner/scanner_config.h"

// Options and whether each takes an argument.
inline constexpr const char* kScannerOptions = "hvc:C:qo:e:x:m:j:RrSslp:@:g:i:W:";

struct ParsedOption {
    char option;
    std::string argument;
};

struct ParsedCommandLine {
    std::vector<ParsedOption> options;  // in order
    std::vector<std::string> paths;     // the other words, in order
    // Set for an option that is not known or lacks its argument; the
    // parser's message for it ("<program>: invalid option -- 'z'").
    std::optional<std::string> error;
};

// Parses argv against kScannerOptions. Stops at the first error.
ParsedCommandLine parse_command_line(int argc, char** argv);

// The build's compile date and time, as the banner and the log show them.
const char* build_date();
const char* build_time();

void printBanner();
void scannerUsage(const char* program);

// An option argument that is not valid: its message ("Invalid -e option").
struct InvalidOption {
    std::string message;
};

// Applies the options of the second pass to the configuration; the "-j"
// level, when given, goes to level. Throws InvalidOption.
void apply_second_pass(const ParsedCommandLine& line, ScannerConfig& config,
                       std::optional<uint32_t>& level);

#endif
