/*
 * Turns scan events into terminal output and, separately, into level 4 log lines, each governed by
 * its own set of switches. setup must come first, because the other calls use the stored pointers
 * unchecked. For each file, currentFile shows the name, objectResult shows each object, and
 * fileResult adds a line for the whole file where the object lines were only transient. length_
 * and ended_ carry the state of the screen line between calls, so each write knows how much old
 * text to cover.
 */
#include "scanner/console_line.h"

#include "files/escape_name.h"
#include "log/qivlog.h"
#include "scanner/scan_result.h"

using namespace scan_result;

namespace {
bool is_container_kind(uint32_t kind) {
    return kind == kArchive || kind == kPacked || kind == kDevice;
}
}  // namespace

void ConsoleLine::setup(const ScannerConfig* config, QivLog* log, std::FILE* out) {
    config_ = config;
    log_ = log;
    out_ = out;
}

void ConsoleLine::put(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), out_);
}

// Nothing is written when quiet or without progress, since ended_ then stays true.
void ConsoleLine::clearLine() {
    if (!ended_) {
        put("\r" + std::string(length_, ' ') + "\r");
        std::fflush(out_);
    }
    length_ = 0;
}

void ConsoleLine::printLine(const std::string& text, bool transient) {
    const bool progress = config_->display.show_progress;
    if (config_->quiet || (!progress && transient)) return;
    const std::size_t old = length_;
    length_ = 0;
    if (!ended_ && progress) put("\r");
    std::string shown = text;
    // Keeps the tail, where the file name stands: 100 bytes become "~" plus the last 78, 79 in
    // all.
    if (shown.size() >= 80) shown = "~" + shown.substr(shown.size() - 78);
    put(shown);
    ended_ = !shown.empty() && shown.back() == '\n';
    length_ += shown.size();
    // Blanks cover the rest of a longer previous line, and length_ keeps counting them so that the
    // next line covers them too.
    if (length_ < old) {
        put(std::string(old - length_, ' '));
        length_ = old;
    }
    if (!transient) {
        put("\n");
        length_ = 0;
        ended_ = true;
    } else if (shown.size() > old) {
        // Leaves room for spin, which steps back one column and overwrites it. A 10-byte name on
        // an empty line gives length_ 12; an 11-byte name after it is padded to 12 and gets one
        // more blank below.
        put("  ");
        length_ += 2;
    } else if (shown.size() + 1 == old) {
        put(" ");
        length_ += 1;
    }
    std::fflush(out_);
}

void ConsoleLine::spin(bool flush) {
    static const char kPhases[] = {'-', '\\', '|', '/'};
    if (!config_->display.show_progress || config_->quiet || length_ == 0 || object_line_) return;
    const char step[] = {'\b', kPhases[phase_], '\0'};
    put(step);
    phase_ = (phase_ + 1) % 4;
    if (flush) std::fflush(out_);
}

void ConsoleLine::currentFile(const std::string& path) {
    // Escaped only when a line or the report shows it (most files show
    // nothing).
    current_path_ = path;
    current_escaped_ = false;
    if (!config_->quiet && config_->display.show_progress) printLine(current_file(), true);
    // Lets the spinner run again; an object or file result stops it until the next file.
    object_line_ = false;
}

const std::string& ConsoleLine::current_file() {
    if (!current_escaped_) {
        current_file_ = escape_name(current_path_);
        current_escaped_ = true;
    }
    return current_file_;
}

void ConsoleLine::containerObject(const std::string& raw_object, uint32_t kind,
                                  const std::string& raw_name) {
    if (!is_container_kind(kind)) return;
    const std::string object = escape_name(raw_object), name = escape_name(raw_name);
    const char* what = kind == kArchive ? "Archive" : "Packed";
    if (!config_->display.container_only) printLine(object + " " + what + " " + name, false);
    if (!config_->report.container_only)
        log_->write_level(true, 4, "%s\t%s\t%s", object.c_str(), what, name.c_str());
}

void ConsoleLine::objectResult(const std::string& raw_object, uint32_t kind,
                               const std::string& virus, uint32_t bits) {
    const char* status = status_name(bits);
    const std::string object = escape_name(raw_object);
    const std::string text = object + " " + status + " " + virus;
    const bool container = is_container_kind(kind);
    const DisplaySwitches& d = config_->display;
    const DisplaySwitches& r = config_->report;
    if (bits != 0 || d.show_ok) {
        // A result that is not full still passes as transient, so it shows only as progress and is
        // overwritten.
        bool full = (kind == kPlain && !d.object_only) || (container && !d.container_only);
        printLine(text, !full);
    }
    object_line_ = true;
    if ((bits != 0 || r.show_ok) &&
        ((kind == kPlain && !r.object_only) || (container && !r.container_only)))
        log_->write_level(true, 4, "%s\t%s\t%s", object.c_str(), status, virus.c_str());
}

void ConsoleLine::fileResult(uint32_t bits, uint32_t kind) {
    const char* status = status_name(bits);
    const bool container = is_container_kind(kind);
    const DisplaySwitches& d = config_->display;
    const DisplaySwitches& r = config_->report;
    object_line_ = true;
    // Complements objectResult: with object_only or container_only set, the object had no lasting
    // line, so the file gets one here.
    if ((bits != 0 || d.show_ok) &&
        ((kind == kPlain && d.object_only) || bits == 0 || (container && d.container_only)))
        printLine(current_file() + " " + status, false);
    else
        clearLine();
    if ((bits != 0 || r.show_ok) &&
        ((kind == kPlain && r.object_only) || bits == 0 || (container && r.container_only)))
        log_->write_level(true, 4, "%s\t%s", current_file().c_str(), status);
}
