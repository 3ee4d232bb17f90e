/*
 * Runs a child program with its output on a pipe, gathers that output whenever the poll loop finds
 * it readable, and turns it into three signature counts. The constructor forks; pollEvents()
 * answers POLLIN until the reading is marked finished, while onReadable() fills buffer_ and
 * advances used_. finish() then passes the gathered text to publish(), where SignaturesReader
 * parses it into the dispatcher's fields and broadcasts them. A read error or an overrun of the
 * time limit sets failed_, which keeps publish() from being called.
 */
#include "middleware/signatures_reader.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <locale>
#include <stdexcept>

#include "ipc/response.h"
#include "middleware/child_process.h"
#include "middleware/global_cfg.h"
#include "middleware/my_dispatcher.h"
#include "middleware/test_seams.h"
#include "net/clock.h"

namespace mw {

namespace {

constexpr const char* kOpenPipe = "OutputReader() failed to open pipe";
constexpr const char* kFork = "OutputReader() failed to fork";

// A whole decimal integer: an optional sign and digits, nothing else.
int whole_int(const std::string& text) {
    // std::stoi alone would accept leading blanks and trailing text such as "12ab", so the
    // characters are checked first. An empty text or a lone sign has no digits and is refused. A
    // number too large for int makes std::stoi throw, which parseSignatureCounts() treats like a
    // malformed line.
    std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    if (i == text.size()) throw std::invalid_argument("not a number: " + text);
    for (std::size_t j = i; j < text.size(); ++j) {
        if (!std::isdigit(static_cast<unsigned char>(text[j]))) {
            throw std::invalid_argument("not a number: " + text);
        }
    }
    return std::stoi(text);
}

// One line; throws on a malformed counts line.
void parse_line(std::string line, SignatureCounts& counts) {
    line = trim(line);
    const std::locale locale;
    for (char& c : line) c = std::tolower(c, locale);
    const std::size_t at = line.find("records:");
    if (at == std::string::npos) return;
    // In "standard records: 1234." the word "records:" is found at 9, so the number starts at 18,
    // past the colon and one separator; "1234." is then cut at its dot to "1234".
    std::string number = line.substr(at + 9);  // throws when the line ends before
    const std::size_t dot = number.find('.');
    if (dot != std::string::npos) number.erase(dot);
    const int value = whole_int(number);
    if (line.find("extended") != std::string::npos) {
        counts.extended = value;
    } else if (line.find("standard") != std::string::npos) {
        counts.standard = value;
    } else if (line.find("redundant") != std::string::npos) {
        counts.redundant = value;
    }
}

}  // namespace

OutputReader::OutputReader(const std::string& program, const std::vector<std::string>& args,
                           std::size_t capacity)
    : started_(Net::clock().now()), buffer_(capacity, '\0') {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error(kOpenPipe);
    // The argument list is built before the fork so that the child need not allocate memory
    // between fork and exec. Its pointers borrow from args, which outlives this call.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(pipe[0]);
        ::close(pipe[1]);
        throw std::runtime_error(kFork);
    }
    if (pid_ == 0) {
        ::dup2(pipe[1], STDOUT_FILENO);
        reset_child_process_state();
        ::execvp(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(pipe[1]);
    // The parent's copy of the write end must be closed by now: while it stayed open, read() could
    // never report end of file.
    fd = pipe[0];
    setNonBlocking(true);
}

OutputReader::~OutputReader() {
    if (pid_ <= 0) return;
    if (gaveUp_) ::kill(pid_, SIGKILL);
    MyDispatcher::instance().awaitExit(pid_);
}

int OutputReader::pollEvents() {
    if (!finished_ && Net::clock().now() - started_ > seams::child_limit_seconds()) {
        gaveUp_ = failed_ = finished_ = true;
    }
    return finished_ ? -1 : POLLIN;
}

void OutputReader::onReadable() {
    const ssize_t n = ::read(fd, buffer_.data() + used_, buffer_.size() - used_);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;  // nothing there after all
    if (n < 0) {
        failed_ = finished_ = true;
    } else if (n == 0) {
        finished_ = true;
    } else {
        used_ += static_cast<std::size_t>(n);
        if (used_ == buffer_.size()) finished_ = true;
    }
}

void OutputReader::finish() {
    if (failed_) return;
    buffer_.resize(used_);
    publish(buffer_);
}

bool parseSignatureCounts(const std::string& output, SignatureCounts counts) {
    try {
        std::size_t from = 0;
        for (int i = 0; i < 3 && from <= output.size(); ++i) {
            std::size_t end = output.find('\n', from);
            if (end == std::string::npos) end = output.size();
            parse_line(output.substr(from, end - from), counts);
            from = end + 1;
        }
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

SignaturesReader::SignaturesReader(const std::string& basesFolder)
    : OutputReader(AVBasesTestPath, {baseName(AVBasesTestPath), basesFolder}, kCapacity) {}

void SignaturesReader::publish(const std::string& output) {
    MyDispatcher& d = MyDispatcher::instance();
    // The braces bind references to the dispatcher's own integers, so parsing writes the new
    // counts in place and nothing is copied back.
    if (!parseSignatureCounts(
            output, {d.signaturesStandard, d.signaturesExtended, d.signaturesRedundant})) {
        return;
    }
    ipc::Response event(ipc::Response::RT_EVENT, "signatures_updated", "");
    std::map<std::string, ipc::Value> counts;
    counts["standard"] = ipc::Value(d.signaturesStandard);
    counts["extended"] = ipc::Value(d.signaturesExtended);
    counts["redundant"] = ipc::Value(d.signaturesRedundant);
    event.values.emplace_back(counts);
    d.broadcastEvent(event);
}

void MyDispatcher::startSignaturesReader() {
    Manager::instance().add(new SignaturesReader(cfg.BasesPath));
}

// This returns before the new counts are known; they arrive when the reader started here finishes.
void MyDispatcher::reloadBasesInfo() {
    loadBasesInfo();
    startSignaturesReader();
}

}  // namespace mw
