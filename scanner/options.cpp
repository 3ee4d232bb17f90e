/*
 * Turns argv into an ordered list of options and paths, and later writes the scanning options over
 * a loaded configuration. parse_command_line only splits words and checks letters against
 * kScannerOptions; it judges no argument. The caller handles the first-pass options itself, loads
 * the configuration and then calls apply_second_pass, which checks each argument it interprets and
 * throws InvalidOption with a message ready to print. Options take effect in the order given, so a
 * later one overrides an earlier one.
 */
#include "scanner/options.h"

#include <cstdio>
#include <cstring>

#include "scanner/texts.h"

// Never throws for bad input: the first error is put into out.error and the options and paths read
// before it stay in the result, so the caller must test error itself.
ParsedCommandLine parse_command_line(int argc, char** argv) {
    ParsedCommandLine out;
    const std::string spec = kScannerOptions;
    const char* program = argc > 0 ? argv[0] : scanner_text::kProgramName;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // A lone "-" is too short to be an option and counts as a path, as does every word after
        // "--".
        if (options_done || word.size() < 2 || word[0] != '-') {
            out.paths.push_back(word);
            continue;
        }
        if (word == "--") {
            options_done = true;
            continue;
        }
        // Goes through the letters grouped in one word. "-qRo/tmp/r" gives q, then R, then o with
        // the argument "/tmp/r".
        for (std::size_t k = 1; k < word.size(); ++k) {
            const char c = word[k];
            // The colon is in the spec only as the mark for an argument. Without this test "-:"
            // would be found there and pass as an option.
            const std::size_t at = c == ':' ? std::string::npos : spec.find(c);
            if (at == std::string::npos) {
                out.error = std::string(program) + ": invalid option -- '" + c + "'";
                return out;
            }
            const bool takes_argument = at + 1 < spec.size() && spec[at + 1] == ':';
            if (!takes_argument) {
                out.options.push_back({c, ""});
                continue;
            }
            // The rest of the word is the argument when there is any; otherwise the next word is,
            // even one that starts with a dash: "-o -q" makes "-q" the argument of o.
            if (k + 1 < word.size()) {
                out.options.push_back({c, word.substr(k + 1)});
            } else if (i + 1 < argc) {
                // Moving i on here keeps the argument from being read again as a path or an
                // option.
                out.options.push_back({c, argv[++i]});
            } else {
                out.error = std::string(program) + ": option requires an argument -- '" + c + "'";
                return out;
            }
            // The rest of the word was used up as the argument, so its characters must not be read
            // as options.
            break;
        }
    }
    return out;
}

// The preprocessor fills in the date when this source is compiled, so it tells when this one was
// last built, not when the program was linked.
const char* build_date() {
    return __DATE__;
}
const char* build_time() {
    return __TIME__;
}

void printBanner() {
    std::printf("%s%s. Version %s build #%d, compiled %s, %s\n%s\n%s\n", scanner_text::kProductName,
                scanner_text::kPlatform, scanner_text::kVersion, scanner_text::kBuild, build_date(),
                build_time(), scanner_text::kRightsLine1, scanner_text::kRightsLine2);
    // Flushed at once because stdout may be buffered while std::cerr is not; otherwise a later
    // error could appear above the banner.
    std::fflush(stdout);
}

// Prints the banner itself, so a caller that wants the help needs no printBanner before it.
void scannerUsage(const char* program) {
    printBanner();
    static const char* const kLines[] = {
        "-h    Print this help",
        "-v    Show version",
        "Antiviral options",
        "-eP/p Turn on/off scanning of packed files  (default on)",
        "-eA/a Turn on/off scanning of archive files (default on)",
        "-eS/s Turn on/off scanning of self-extracting files  (default on)",
        "-eB/b Turn on/off scanning of mailbases     (default on)",
        "-eM/m Turn on/off scanning of plain mail files (default on)",
        "-eE/e Turn on/off heuristic analyizer (default on)",
        "Report options",
        "-q    Silent mode, dont print anything to console",
        "-o<filename> Write a report to a filename only",
        "-j1  Set log level to error",
        "-j2  Set log level to info",
        "-j3  Set log level to activity",
        "-j10 Set log level to debug",
        "-xO/o  Turn on/off display of result only for objects (default off)",
        "-xC/c  Turn on/off display of result only for containers (default off)",
        "-xN/n  Turn on/off display of clean files (default on)",
        "-xP/p  Turn on/off display of work progress (default on)",
        "-mO/o  turn on/off reporting of result only for objects (default off)",
        "-mC/c  turn on/off reporting of result only for containers (default off)",
        "-mN/n  turn on/off reporting of clean files (default on)",
        "-g<filename> Generate viruses list into filename",
        "Scanning options",
        "-R/r Turn on/off recursive scanning (default on)",
        "-S/s Turn on/off following symlinks (default on)",
        "-l    Scanning of local file systems only (default off)",
        "File options -p<option><filename>",
        "i     Save list of infected files with the full path to a file",
        "s     Save list of suspicious files with the full path to a file",
        "c     Save list of corrupted files with the full path to a file",
        "w     Save list of warning files with the full path to a file",
        "-@<filename> scan only the files listed in a filename",
        "Actions options",
        "-i0   Report only",
        "-i1   Cure. If impossible, skip",
        "-i2   Cure. If impossible and a file is not a container, then delete",
        "-i3   Cure. If impossible,delete all the file types",
        "-i4   Don't cure. If infected then delete all the file types",
        "Config options",
        "-c(C)<filename> Set the config filename",
    };
    std::printf("%s [-options] [scan_dir]\n", program);
    for (const char* line : kLines) std::printf("%s\n", line);
    std::fflush(stdout);
}

namespace {

// Sets or clears bits by letters: upper case on, lower case off.
void apply_letters(const std::string& letters, const char* message,
                   const std::function<bool(char upper, bool on)>& apply) {
    // An option such as -e without letters would change nothing, so it is refused. For "Pa" the
    // callback gets ('P', true) and then ('A', false).
    if (letters.empty()) throw InvalidOption{message};
    for (char c : letters) {
        const bool upper = c >= 'A' && c <= 'Z';
        // For a character that is no letter this value is meaningless; the range test in the next
        // condition comes before the call of apply, so it is never passed on.
        const char u = upper ? c : static_cast<char>(c - 'a' + 'A');
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) || !apply(u, upper))
            throw InvalidOption{message};
    }
}

// Other bits of flags keep their value, so letters can be applied one after another.
void set_bit(uint32_t& flags, uint32_t bit, bool on) {
    flags = on ? (flags | bit) : (flags & ~bit);
}

}  // namespace

// Changes config as it goes: when a later option throws, the earlier ones are already applied, so
// the caller must give up the configuration, as run_scanner does by ending the run.
void apply_second_pass(const ParsedCommandLine& line, ScannerConfig& config,
                       std::optional<uint32_t>& level) {
    ScanSettings& s = config.settings;
    for (const ParsedOption& o : line.options) {
        const std::string& a = o.argument;
        switch (o.option) {
            case 'e':
                apply_letters(a, "Invalid -e option", [&](char u, bool on) {
                    static const struct {
                        char letter;
                        uint32_t bit;
                    } kMap[] = {{'P', kFlagPacked},    {'A', kFlagArchives},
                                {'S', kFlagSfx},       {'B', kFlagMailBases},
                                {'M', kFlagMailPlain}, {'E', kFlagHeuristic}};
                    // A letter not in the table returns false, which apply_letters turns into
                    // InvalidOption.
                    for (const auto& m : kMap) {
                        if (m.letter == u) {
                            set_bit(s.scan_flags, m.bit, on);
                            return true;
                        }
                    }
                    return false;
                });
                break;
            case 'x':
            case 'm': {
                // -x and -m share their letters but write to different switches: -x to the console
                // display, -m to the report.
                DisplaySwitches& d = o.option == 'x' ? config.display : config.report;
                const bool display = o.option == 'x';
                apply_letters(a, display ? "Invalid -x option" : "Invalid -m option",
                              [&](char u, bool on) {
                                  switch (u) {
                                      case 'O':
                                          d.object_only = on;
                                          return true;
                                      case 'C':
                                          d.container_only = on;
                                          return true;
                                      case 'N':
                                          d.show_ok = on;
                                          return true;
                                      case 'P':
                                          // Progress exists for the display only, so "-mP" is
                                          // refused like an unknown letter.
                                          if (!display) return false;
                                          d.show_progress = on;
                                          return true;
                                      default:
                                          return false;
                                  }
                              });
                break;
            }
            case 'j': {
                // Ten digits are the length of the largest 32-bit value, 4294967295. The limit
                // also keeps the sum below from overflowing 64 bits, as ten digits give at most
                // 9999999999.
                if (a.empty() || a.size() > 10) throw InvalidOption{"Invalid -j option"};
                uint64_t value = 0;
                for (char c : a) {
                    if (c < '0' || c > '9') throw InvalidOption{"Invalid -j option"};
                    value = value * 10 + static_cast<uint64_t>(c - '0');
                }
                // Catches what the length test lets through: "4294967296" has ten digits but is
                // one too large.
                if (value > UINT32_MAX) throw InvalidOption{"Invalid -j option"};
                // Kept apart from config so that the caller can tell "no -j given" from a level of
                // 0.
                level = static_cast<uint32_t>(value);
                break;
            }
            case 'R':
                s.recursion = true;
                break;
            case 'r':
                s.recursion = false;
                break;
            case 'S':
                s.follow_symlinks = true;
                break;
            case 's':
                s.follow_symlinks = false;
                break;
            case 'l':
                s.local_only = true;
                break;
            case 'p': {
                // The first character picks the list and the rest is its file name: "i/tmp/x" sets
                // list_infected to "/tmp/x". A letter without a name is refused.
                if (a.size() < 2) throw InvalidOption{"Invalid -p option"};
                const std::string file = a.substr(1);
                switch (a[0]) {
                    case 'i':
                        config.list_infected = file;
                        break;
                    case 's':
                        config.list_suspicious = file;
                        break;
                    case 'w':
                        config.list_warning = file;
                        break;
                    case 'c':
                        config.list_corrupted = file;
                        break;
                    default:
                        throw InvalidOption{"Invalid -p option"};
                }
                break;
            }
            case '@':
                config.path_list_file = a;
                break;
            case 'g':
                // A name here makes run_scanner stop after loading the bases instead of scanning.
                config.virus_list_file = a;
                break;
            case 'W':
                config.broker_address = a;
                break;
            case 'i': {
                // Exactly one digit from 0 to 4; "-i12" and "-i5" are both refused.
                if (a.size() != 1 || a[0] < '0' || a[0] > '4')
                    throw InvalidOption{"Invalid -i option"};
                const int mode = a[0] - '0';
                // Actions that the configuration set for any outcome are dropped first, not just
                // those for infected files. With "-i0" nothing is put back, which leaves reporting
                // only.
                for (int i = 0; i < kActionSlots; ++i) {
                    s.object_actions[i].first.clear();
                    s.container_actions[i].first.clear();
                }
                // Curing is on for 1 to 3 only. Mode 2 then removes infected plain objects, mode 3
                // containers as well, and mode 4 removes both with curing off.
                set_bit(s.scan_flags, kFlagCure, mode >= 1 && mode <= 3);
                config.cure = mode >= 1 && mode <= 3;
                if (mode >= 2) s.object_actions[kOnInfected].first = "Remove";
                if (mode >= 3) s.container_actions[kOnInfected].first = "Remove";
                break;
            }
            default:
                break;  // first-pass options
        }
    }
}
