// upd-fetch: fetches files of one update source as the update engine does,
// through one transfer session and one facility set, over the engine's test
// callbacks. SIGINT cancels the transfer (the next cancel question answers
// true); progress goes to standard error; for each file one line
// "<file>: <code> <text>, <n> bytes received" goes to standard output.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/update_result.h"
#include "engine/updater_settings.h"
#include "support/url.h"
#include "tool_main.h"
#include "transport/transfer_session.h"
#include "updtest/callbacks.h"
#include "updtest/recording.h"

namespace {

// A signal handler may write a volatile sig_atomic_t while the main flow reads it. Nothing sets it
// back to 0, so one SIGINT holds for the rest of the run.
volatile sig_atomic_t interrupted = 0;

// Only stores the flag, because stdio and most other library calls must not be used inside a
// signal handler.
void onInterrupt(int) {
    interrupted = 1;
}

const char kUsage[] =
    "usage: upd-fetch [options] SOURCE TARGET-FOLDER FILE...\n"
    "  SOURCE         a folder path, an ftp:// or an http:// URL\n"
    "  FILE           the file's folder on the source and its name (\"diffs/a.vrz\"),\n"
    "                 optionally followed by \":\" and its expected size in bytes\n"
    "  -t SECONDS     network time-out (default 30)\n"
    "  -a             active FTP (default passive)\n"
    "  -i TEXT        client identity\n"
    "  -x HOST:PORT   go through this HTTP proxy\n"
    "  -u USER        proxy user name; the password is read from the environment\n"
    "                 variable UPD_FETCH_PROXY_PASSWORD, never from the command line\n"
    "  -v             trace lines and journal events to standard error\n";

// Without -v the events are dropped here; the result line that fetch prints for each file does not
// depend on them.
class StderrJournal : public VRUPD::JournalInterface {
public:
    explicit StderrJournal(bool verbose) : verbose_(verbose) {}
    void publishMessage(const int& code, const STRING& first, const STRING& second) override {
        if (verbose_)
            std::fprintf(stderr, "event %d %s: '%s' '%s'\n", code,
                         VRUPD::updateResultText(code).c_str(), first.c_str(), second.c_str());
    }

private:
    bool verbose_;
};

// The engine's test callbacks, cancelled by SIGINT, with progress printed.
class FetchCallbacks : public updtest::TestCallbacks {
public:
    using updtest::TestCallbacks::TestCallbacks;
    // The flag is tested first, so after SIGINT each later question is answered true without
    // asking the base class.
    bool updateAborted() override { return interrupted || updtest::TestCallbacks::updateAborted(); }
    void updateProgress(int percent) override {
        std::fprintf(stderr, "progress %d%%, %u bytes\n", percent, receivedBytes());
    }
};

// One FILE argument as parseFile splits it. After a successful parse the folder ends with "/" and
// the name is not empty.
struct FileArgument {
    std::string folder;
    std::string name;
    // Stays -1 when the argument names no size; fetch then counts the file as 0 in the expected
    // total.
    int32_t size = -1;
};

// Splits from the right, first the size and then the folder: "diffs/a.vrz:120" gives size 120,
// folder "diffs/" and name "a.vrz". A plain "a.vrz" gets the folder "/", and "diffs/" fails
// because no name is left. On failure the file may be partly filled.
bool parseFile(const std::string& text, FileArgument& file) {
    std::string path = text;
    // The last colon always introduces a size, so a name that holds a colon itself needs one after
    // it: "a:b.vrz" is refused, while "a:b.vrz:10" is the file "a:b.vrz" with 10 bytes.
    size_t colon = path.rfind(':');
    if (colon != std::string::npos) {
        int size = 0;
        if (!STRING(path.substr(colon + 1)).toInt(size)) return false;
        file.size = size;
        path.erase(colon);
    }
    size_t slash = path.rfind('/');
    file.name = slash == std::string::npos ? path : path.substr(slash + 1);
    file.folder = slash == std::string::npos ? "/" : path.substr(0, slash + 1);
    return !file.name.empty();
}

// Returns 0 when each file arrived (or for -h), 1 when some file failed or the run was cancelled,
// and 2 for a bad command line. All arguments are checked before the first transfer starts.
int fetch(int argc, char** argv) {
    int timeout = 30;
    bool active = false;
    bool verbose = false;
    std::string identity;
    std::string proxyText;
    std::string proxyUser;
    int option;
    while ((option = getopt(argc, argv, "t:ai:x:u:vh")) != -1) {
        switch (option) {
            case 't':
                if (!STRING(optarg).toInt(timeout)) {
                    std::fputs(kUsage, stderr);
                    return 2;
                }
                break;
            case 'a':
                active = true;
                break;
            case 'i':
                identity = optarg;
                break;
            case 'x':
                proxyText = optarg;
                break;
            case 'u':
                proxyUser = optarg;
                break;
            case 'v':
                verbose = true;
                break;
            case 'h':
                std::fputs(kUsage, stdout);
                return 0;
            default:
                std::fputs(kUsage, stderr);
                return 2;
        }
    }
    if (argc - optind < 3) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string sourceText = argv[optind];
    const std::string targetFolder = argv[optind + 1];
    std::vector<FileArgument> files;
    // The whole list is parsed up front, so a malformed last argument stops the tool before the
    // first file is fetched.
    for (int i = optind + 2; i < argc; ++i) {
        FileArgument file;
        if (!parseFile(argv[i], file)) {
            std::fprintf(stderr, "upd-fetch: not a file: %s\n", argv[i]);
            return 2;
        }
        files.push_back(file);
    }
    VRUPD::HostAddress proxy;
    if (!proxyText.empty()) {
        // Searching from the right leaves earlier colons in the host part. The range test comes
        // before the cast to uint16_t, where 65536 would wrap to 0.
        size_t colon = proxyText.rfind(':');
        int port = 0;
        if (colon == std::string::npos || !STRING(proxyText.substr(colon + 1)).toInt(port) ||
            port <= 0 || port > 65535) {
            std::fprintf(stderr, "upd-fetch: the proxy is HOST:PORT: %s\n", proxyText.c_str());
            return 2;
        }
        proxy = VRUPD::HostAddress(proxyText.substr(0, colon), uint16_t(port));
    }
    // getenv returns null for an unset variable, and a string must not be built from null, hence
    // the empty password instead.
    const char* proxyPassword = std::getenv("UPD_FETCH_PROXY_PASSWORD");
    const VRUPD::Credentials proxyCredentials(proxyUser, proxyPassword ? proxyPassword : "");

    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    // With SA_RESTART, system calls that can be restarted go on after the handler instead of
    // failing with EINTR; the cancel then takes effect at the next updateAborted question.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);

    // The order of these objects matters: each is given pointers or references to earlier ones,
    // and destruction runs in reverse, so the log, journal and callbacks outlive the session, and
    // the session outlives the facility set.
    updtest::StderrLog stderrLog;
    VRUPD::Log* log = verbose ? &stderrLog : nullptr;
    StderrJournal journal(verbose);
    FetchCallbacks callbacks(log);
    VRUPD::TransferSession session(&callbacks, &journal, log);
    session.setTimeout(timeout);
    VRUPD::FacilitySet facilities(session, log);
    const VRUPD::Url url(sourceText);
    const bool useProxy = !proxy.host.empty();
    const VRUPD::UpdateSource source(STRING(sourceText), VRUPD::UserUrlSource, useProxy,
                                     STRING("diffs/"), 0);
    // As the updater's configuration: Basic when a proxy user is named.
    VRUPD::AuthorizationMethodList methods;
    if (useProxy && !proxyUser.empty()) methods.add(VRUPD::kBasicAuthorization, true);

    int64_t expected = 0;
    // Sizes of 100, -1 and 50 add up to 150. The total is set once, before the loop, and covers
    // the whole list.
    for (const auto& file : files) expected += file.size > 0 ? file.size : 0;
    callbacks.setExpectedBytes(uint32_t(expected));
    callbacks.setProgressStage(VRUPD::kStageDownloading, journal);

    bool allDone = true;
    for (const auto& file : files) {
        const uint32_t before = callbacks.receivedBytes();
        VRUPD::FileRecord record(STRING(file.name), STRING(file.folder), VRUPD::kFileTypeBase,
                                 false, 0);
        record.size = file.size;
        // The path is given a closing "/" unless it is empty or has one already.
        record.localPath =
            targetFolder.empty() || targetFolder.back() == '/' ? targetFolder : targetFolder + "/";
        VRUPD::UpdateResult result;
        // Two ways to the same result: getRemoteFile gets everything in one call, while the other
        // branch sets up the shared session step by step and calls getFile itself.
        if (useProxy || VRUPD::FacilitySet::facilityOfUrl(STRING(sourceText)) == 1) {
            result = facilities.getRemoteFile(source, record, STRING(identity), methods, proxy,
                                              proxyCredentials, nullptr);
        } else {
            session.setTargetFolder(record.localPath);
            session.setCredentials(STRING(url.userName), STRING(url.password));
            // When the source cannot be set, getFile is not called and the failure is reported as
            // a DNS result; the loop still goes on to the next file.
            if (!session.setSource(url, active)) {
                if (log)
                    log->print("Unable to resolve server name URL: '%s'",
                               VRUPD::shownUrl(STRING(sourceText)).c_str());
                result = VRUPD::UPD_SOURCE_DNS_FAILED;
            } else {
                session.setIdentity(STRING(identity));
                session.setFile(record);
                result = session.getFile();
            }
        }
        // The received count runs on over all files, so the value taken before this file is
        // subtracted: 1000 before and 1500 after prints 500. The folder "/" is left out, as
        // parseFile adds it to bare names.
        std::printf("%s%s: %d %s, %u bytes received\n",
                    file.folder == "/" ? "" : file.folder.c_str(), file.name.c_str(), result,
                    VRUPD::updateResultText(result).c_str(), callbacks.receivedBytes() - before);
        std::fflush(stdout);
        if (result != VRUPD::UPD_SUCCESS) allDone = false;
        // Other failures let the remaining files be tried; a cancel ends the loop, since the
        // interrupt flag would cancel the next file too.
        if (result == VRUPD::UPD_CANCELED) break;
    }
    return allDone ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    return tools::run_tool("upd-fetch", fetch, argc, argv);
}
