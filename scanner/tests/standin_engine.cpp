/*
 * Finds byte signatures in files and can cure a hit by overwriting it, working from a plain text
 * base file. load_bases has to come first: it turns hexadecimal patterns into signatures_, which
 * the checks then search for. check_file and check_boot_records each obtain a descriptor of their
 * own and hand it to check, which closes it. check slides a window over the data, collects the
 * offsets of each signature, turns them into events, names and result bits, and cures last, if
 * asked.
 */
#include "scanner/tests/standin_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "scanner/scan_result.h"
#include "scanner/scan_settings.h"

namespace {

constexpr std::size_t kChunk = 64 * 1024;
// In bytes, so a pattern has at most 8192 digits. It also limits the tail that check carries from
// chunk to chunk to 4095 bytes.
constexpr std::size_t kMaxSignature = 4096;
constexpr uint64_t kBootRecordBytes = 4096;

// Two digits make one byte, the high one first: 4a gives 4, then 4 * 16 + 10 = 74. An empty
// pattern is refused because a search would find it at every position. After a bad digit out holds
// the bytes decoded so far, so it is usable only when the result is true.
bool from_hex(const std::string& hex, std::string& out) {
    if (hex.empty() || hex.size() % 2 != 0 || hex.size() / 2 > kMaxSignature) return false;
    out.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int v = 0;
        for (int k = 0; k < 2; ++k) {
            char c = hex[i + k];
            int d = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
            if (d < 0) return false;
            v = v * 16 + d;
        }
        out.push_back(static_cast<char>(v));
    }
    return true;
}

}  // namespace

// Parsing fills local variables that are stored at the end, so a file that throws halfway leaves
// the earlier signatures_ and info_ as they were. on_name runs after that, once per signature in
// file order.
void StandInEngine::load_bases(const std::string& folder, const NameCallback& on_name, int32_t) {
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw ScanEngineError{ScanEngineError::kFolderNotFound};
    std::ifstream in(folder + "/" + kBasesFile);
    if (!in) throw ScanEngineError{ScanEngineError::kFilesNotFound};
    std::string line;
    // The first line must match exactly; even a trailing space or carriage return counts as
    // corruption.
    if (!std::getline(in, line) || line != "QIVSTANDIN 1")
        throw ScanEngineError{ScanEngineError::kCorruptedBase};
    std::vector<Signature> signatures;
    EngineBasesInfo info;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string kind, name, hex, extra;
        words >> kind >> name >> hex;
        // Here the second word is the date and not a name. The line adds no signature, so a file
        // with nothing but a date still fails the empty check after the loop.
        if (kind == "date") {
            unsigned y = 0, m = 0, d = 0;
            if (sscanf(name.c_str(), "%4u-%2u-%2u", &y, &m, &d) != 3 || m < 1 || m > 12 || d < 1 ||
                d > 31)
                throw ScanEngineError{ScanEngineError::kCorruptedBase};
            info.year = static_cast<uint16_t>(y);
            info.month = static_cast<uint16_t>(m);
            info.day = static_cast<uint16_t>(d);
            continue;
        }
        Signature sig;
        if (kind == "infected")
            sig.kind = Signature::kInfected;
        else if (kind == "curable")
            sig.kind = Signature::kCurable;
        else if (kind == "warning")
            sig.kind = Signature::kWarning;
        else if (kind == "suspicious")
            sig.kind = Signature::kSuspicious;
        else
            throw ScanEngineError{ScanEngineError::kCorruptedBase};
        // A fourth word is an error too, so a name cannot contain spaces.
        if (name.empty() || !from_hex(hex, sig.bytes) || (words >> extra))
            throw ScanEngineError{ScanEngineError::kCorruptedBase};
        sig.name = name;
        signatures.push_back(std::move(sig));
    }
    if (signatures.empty()) throw ScanEngineError{ScanEngineError::kCorruptedBase};
    signatures_ = std::move(signatures);
    info.records = static_cast<uint32_t>(signatures_.size());
    info_ = info;
    if (on_name) {
        for (const Signature& s : signatures_) on_name(s.name);
    }
}

void StandInEngine::check_file(int fd, const struct stat&, const std::string& path, uint32_t flags,
                               EngineCheckResult& result, EngineEvents& events) {
    // Read through a descriptor of its own: the caller's stays where it is.
    int own = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    if (own < 0) {
        events.on_object_message(EngineEvents::kObjectName, path);
        events.on_object_done(path, scan_result::kError);
        result.bits = scan_result::kError;
        return;
    }
    check(path, own, UINT64_MAX, flags, result, events);
}

void StandInEngine::check_boot_records(int fd, const std::string& path, uint32_t flags,
                                       EngineCheckResult& result, EngineEvents& events) {
    // dup shares the offset, so reading starts where the caller's descriptor stands and moves it
    // along.
    int own = dup(fd);
    if (own < 0) {
        events.on_object_done(path, scan_result::kError);
        result.bits = scan_result::kError;
        return;
    }
    // With the cure flag masked out, boot records are reported but never written.
    check(path, own, kBootRecordBytes, flags & ~kFlagCure, result, events);
}

void StandInEngine::check(const std::string& path, int fd, uint64_t limit, uint32_t flags,
                          EngineCheckResult& result, EngineEvents& events) {
    using namespace scan_result;
    // Cleared so that a stop meant for an earlier check does not end this one.
    stop_ = false;
    // Closes the descriptor on every way out, also when an event callback throws.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    events.on_object_begin(path);
    events.on_object_message(EngineEvents::kObjectName, path);

    // Offsets of each signature's occurrences; a signature found once is
    // reported once.
    std::vector<std::vector<uint64_t>> hits(signatures_.size());
    std::size_t longest = 1;
    for (const Signature& s : signatures_) longest = std::max(longest, s.bytes.size());
    std::string window;  // the last longest-1 bytes of the previous chunk, then the chunk
    uint64_t window_offset = 0;
    uint64_t read_total = 0;
    std::string chunk(kChunk, '\0');
    bool read_error = false;
    while (read_total < limit) {
        // Called before each read; if stop_ is set by then, reading ends, but the hits found so
        // far are still reported.
        events.on_yield();
        if (stop_) break;
        ssize_t n = read(fd, chunk.data(),
                         static_cast<size_t>(std::min<uint64_t>(kChunk, limit - read_total)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            read_error = true;
            break;
        }
        if (n == 0) break;
        window.append(chunk.data(), static_cast<size_t>(n));
        read_total += static_cast<uint64_t>(n);
        for (std::size_t i = 0; i < signatures_.size(); ++i) {
            const std::string& bytes = signatures_[i].bytes;
            // Moving on by one byte also finds overlapping hits: aa in aaa is at 0 and at 1, and a
            // cure has to overwrite both.
            for (std::size_t pos = window.find(bytes); pos != std::string::npos;
                 pos = window.find(bytes, pos + 1)) {
                uint64_t at = window_offset + pos;
                // The kept tail is searched again with the next chunk, so a short signature can
                // turn up twice at one offset. Offsets are stored in rising order, so comparing
                // with the last one is enough.
                if (hits[i].empty() || hits[i].back() < at) hits[i].push_back(at);
            }
        }
        if (window.size() >= longest) {
            // One byte less than the longest signature is enough to complete a hit split between
            // two chunks. With longest = 4 and 10 bytes in the window, 3 stay and window_offset
            // grows by 7.
            std::size_t keep = longest - 1;
            window_offset += window.size() - keep;
            window.erase(0, window.size() - keep);
        }
    }

    uint32_t bits = 0;
    std::vector<std::size_t> to_cure;
    for (std::size_t i = 0; i < signatures_.size(); ++i) {
        if (hits[i].empty()) continue;
        const Signature& s = signatures_[i];
        switch (s.kind) {
            case Signature::kInfected:
            case Signature::kCurable:
                bits |= kInfected;
                result.infected.push_back(s.name);
                events.on_object_message(EngineEvents::kMsgInfected, s.name);
                if (s.kind == Signature::kCurable) to_cure.push_back(i);
                break;
            case Signature::kWarning:
                bits |= kWarning;
                result.warning.push_back(s.name);
                events.on_object_message(EngineEvents::kMsgWarning, s.name);
                break;
            case Signature::kSuspicious:
                bits |= kSuspicious;
                result.suspicious.push_back(s.name);
                events.on_object_message(EngineEvents::kMsgSuspicious, s.name);
                break;
        }
    }
    if ((flags & kFlagCure) && (bits & kInfected)) {
        // One hit that is not curable makes the cure partial at best: kPartlyCured is set and
        // kInfected stays. With curable hits alone, kCured takes the place of kInfected.
        bool all_curable = true;
        for (std::size_t i = 0; i < signatures_.size(); ++i) {
            if (!hits[i].empty() && signatures_[i].kind == Signature::kInfected)
                all_curable = false;
        }
        // Asked once, before the file is opened for writing. On false the file stays untouched and
        // kInfected remains without any cure bit.
        if (!to_cure.empty() && events.before_cure()) {
            // The file that was read is the one cured, whatever its name holds now.
            int wfd = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_CLOEXEC);
            bool io_ok = wfd >= 0;
            for (std::size_t i : to_cure) {
                // As many zeros as the signature has bytes, so the file keeps its length and the
                // other offsets stay valid.
                std::string zeros(signatures_[i].bytes.size(), '\0');
                for (uint64_t at : hits[i]) {
                    // After a failed or short write nothing more is written, and no name is
                    // reported as cured.
                    if (io_ok && pwrite(wfd, zeros.data(), zeros.size(), static_cast<off_t>(at)) !=
                                     static_cast<ssize_t>(zeros.size()))
                        io_ok = false;
                }
            }
            if (wfd >= 0) close(wfd);
            if (!io_ok) {
                bits |= kCureIoError;
            } else {
                for (std::size_t i : to_cure) {
                    result.cured.push_back(signatures_[i].name);
                    events.on_object_message(EngineEvents::kMsgCured, signatures_[i].name);
                }
                bits |= all_curable ? kCured : kPartlyCured;
                if (all_curable) bits &= ~kInfected;
            }
        } else if (to_cure.empty()) {
            // Reached when none of the infected hits is curable; before_cure is not asked.
            for (std::size_t i = 0; i < signatures_.size(); ++i) {
                if (!hits[i].empty() && signatures_[i].kind == Signature::kInfected)
                    events.on_object_message(EngineEvents::kMsgCureFailed, signatures_[i].name);
            }
            bits |= kCureFailed;
        }
    }
    if (read_error) bits |= kError;
    events.on_object_done(path, bits);
    result.bits = bits;
}
