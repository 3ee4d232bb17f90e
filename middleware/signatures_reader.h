// Reading what a child program prints, without blocking the broker.
//
// OutputReader starts a program with its standard output on a pipe and is
// driven by the poll loop (a Socket): it collects the output into a buffer
// of fixed capacity until end of file, hang-up, a full buffer, or the child
// limit (a program that keeps its output open without ending is given up:
// the reader finishes as failed and the child is killed). When the Manager
// removes it, its finishing work publishes the output (unless reading
// failed), and its destructor hands the child to the dispatcher's list of
// children awaiting their exit. The broker never waits for the child here.
//
// SignaturesReader runs the bases test program on the bases folder and
// publishes the three signature counts with the event "signatures_updated".
//
// Single thread (the loop's).
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "middleware/manager.h"

namespace mw {

class OutputReader : public Socket {
public:
    // Starts `program` (found through PATH like execvp) with `args` (args[0]
    // is the name the program sees as argv[0]) and standard output on a
    // pipe; standard input and error are the broker's. Throws
    // std::runtime_error "OutputReader() failed to open pipe" or
    // "OutputReader() failed to fork" (no descriptor is left open then).
    OutputReader(const std::string& program, const std::vector<std::string>& args,
                 std::size_t capacity);
    // Hands the child to the dispatcher's children awaiting exit (killed
    // first when it was given up).
    ~OutputReader() override;

    int pollEvents() override;
    void onReadable() override;
    void onHangUp() override { finished_ = true; }
    void onError() override { failed_ = finished_ = true; }
    void finish() override;

    int childPid() const { return pid_; }

protected:
    // The collected output, called once from finish() unless reading failed.
    virtual void publish(const std::string& output) = 0;

private:
    int pid_ = -1;
    bool finished_ = false;
    bool failed_ = false;
    bool gaveUp_ = false;
    std::time_t started_ = 0;
    std::string buffer_;
    std::size_t used_ = 0;
};

// The three counts a run of the bases test program reports.
struct SignatureCounts {
    int& standard;
    int& extended;
    int& redundant;
};

// Parses the first three lines of `output` into `counts`: a line holding
// "records:" gives the number after "records:" and one more character, cut
// at its first '.', to the count its line names ("extended" before
// "standard" before "redundant"). Returns false when a counts line is
// malformed; the lines after it are not parsed, counts set before stay.
bool parseSignatureCounts(const std::string& output, SignatureCounts counts);

class SignaturesReader : public OutputReader {
public:
    static constexpr std::size_t kCapacity = 102400;

    // Runs AVBasesTestPath on `basesFolder`. Throws what OutputReader throws.
    explicit SignaturesReader(const std::string& basesFolder);

protected:
    // Stores the counts and broadcasts "signatures_updated" with all three;
    // a malformed counts line ends it without an event.
    void publish(const std::string& output) override;
};

}  // namespace mw
