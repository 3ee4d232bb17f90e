// upd-run: one whole run of the update engine, an update or (with -r) the
// rollback of the last update, over the engine's test callbacks. The
// command line names the folders, the sources, the proxy, the objects and
// the key files; there is no configuration file. Every journal message is
// printed as it comes, "message <code> <text>: '<first>' '<second>'", the
// operation results as "update result <code> <text>" (likewise
// "retranslation result" and "rollback result"), and last the run's
// "result <code> <text>"; the exit code is the run's result code. SIGINT
// and SIGTERM cancel the run (the engine's next cancel question answers
// true).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "datatree/sign5.h"
#include "engine/update_result.h"
#include "engine/updater.h"
#include "files/trusted_key_file.h"
#include "support/local_file.h"
#include "tool_main.h"
#include "updtest/callbacks.h"
#include "updtest/recording.h"
#include "zern/zern.h"

namespace {

// Shared by both signals and never cleared, so a cancel cannot be taken back within the run.
volatile sig_atomic_t interrupted = 0;

void onInterrupt(int) {
    interrupted = 1;
}

const char kUsage[] =
    "usage: upd-run [options] -d DATA-FOLDER -w WORK-FOLDER -s SOURCE...\n"
    "  -d FOLDER      the product's data folder (%DataFolder%: the primary index)\n"
    "  -b FOLDER      the bases folder (%BaseFolder%; default DATA-FOLDER/bases/)\n"
    "  -w FOLDER      the working folder: downloads, rollback copies and the\n"
    "                 rollback information \"update/rollback/rollback.conf\"\n"
    "  -s SOURCE      an update source: a folder, an http:// or ftp:// URL (the\n"
    "                 order of the options is the order of the sources)\n"
    "  -R FOLDER      retranslation into FOLDER as well\n"
    "  -o OBJECTS     update objects, comma separated: bases, patches, urgent, or\n"
    "                 none (default bases)\n"
    "  -O OBJECTS     retranslation objects (default bases,patches,urgent)\n"
    "  -x HOST:PORT   the HTTP proxy; every source goes through it\n"
    "  -u USER        proxy user name (Basic); the password is read from the\n"
    "                 environment variable UPD_RUN_PROXY_PASSWORD only\n"
    "  -k FILE        trusted signature 5 key file (text form)\n"
    "  -K FILE        signature 6 first-level key file\n"
    "  -t SECONDS     network time-out (default 30)\n"
    "  -a             active FTP (default passive)\n"
    "  -p NAME        the file NAME is optional (may be missing on the source)\n"
    "  -r             roll the last update back instead\n"
    "  -v             trace lines to standard error\n";

// Prints to standard output and flushes after each line. Output to a pipe or file is otherwise
// held back in a buffer, and a reader would not see the messages as they come.
class PrintingJournal : public VRUPD::JournalInterface {
public:
    void publishMessage(const int& code, const STRING& first, const STRING& second) override {
        std::printf("message %d %s: '%s' '%s'\n", code, VRUPD::updateResultText(code).c_str(),
                    first.c_str(), second.c_str());
        std::fflush(stdout);
    }
    void publishRetranslationResult(const int& code) override { result("retranslation", code); }
    void publishUpdateResult(const int& code) override { result("update", code); }
    void publishRollbackResult(const int& code) override { result("rollback", code); }

private:
    // Common form of the three operation results, so that they differ only in the leading word.
    static void result(const char* what, int code) {
        std::printf("%s result %d %s\n", what, code, VRUPD::updateResultText(code).c_str());
        std::fflush(stdout);
    }
};

// The engine's test callbacks, cancelled by SIGINT or SIGTERM.
class RunCallbacks : public updtest::TestCallbacks {
public:
    using updtest::TestCallbacks::TestCallbacks;
    // Either source of a cancel is enough: the signal flag or the base class's own answer.
    bool updateAborted() override { return interrupted || updtest::TestCallbacks::updateAborted(); }
};

// Closes a path with "/" so that names can be appended directly: "work" becomes "work/", "work/"
// stays, and an empty path becomes "/". The result is therefore never empty.
std::string asFolder(std::string path) {
    if (path.empty() || path.back() != '/') path += '/';
    return path;
}

// Starts from a fresh value, so nothing set earlier survives. "none" adds nothing, which makes
// "bases,none" the same as "bases". An unknown word returns false with the words before it already
// applied; the callers then end the run.
bool parseObjects(const std::string& text, VRUPD::UpdateObjects& objects) {
    objects = VRUPD::UpdateObjects();
    for (const std::string& word : VRUPD::splitList(text)) {
        if (word == "bases")
            objects.bases = true;
        else if (word == "patches")
            objects.patches = true;
        else if (word == "urgent")
            objects.urgentPatches = true;
        else if (word != "none")
            return false;
    }
    return true;
}

// An empty file counts as a failure. run relies on this: once it gets past the key check, a
// non-empty buffer means that keys were installed.
bool readFile(const std::string& path, std::vector<uint8_t>& out) {
    return VRUPD::isSuccess(VRUPD::LocalFile(path, nullptr).read(out)) && !out.empty();
}

// Returns the exit code for a bad command line, so that callers can write "return usage()" in one
// step.
int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

// Works in a fixed order: options, key files, settings, signals, rollback folder, and only then
// the engine. Wrong options, unusable keys or a bad proxy end it with 2, a rollback folder that
// cannot be made with 1; after that the code is the engine's result.
int run(int argc, char** argv) {
    std::string dataFolder, baseFolder, workFolder, retranslationFolder, proxyText, proxyUser;
    std::string keyFile, firstLevelFile;
    // The defaults are kept as text, so they pass through parseObjects just like values from the
    // command line.
    std::string updateObjects = "bases", retranslationObjects = "bases,patches,urgent";
    std::vector<std::string> sources, optional;
    int timeout = 30;
    bool active = false, rollback = false, verbose = false;
    int option;
    while ((option = getopt(argc, argv, "d:b:w:s:R:o:O:x:u:k:K:t:ap:rvh")) != -1) {
        switch (option) {
            case 'd':
                dataFolder = asFolder(optarg);
                break;
            case 'b':
                baseFolder = asFolder(optarg);
                break;
            case 'w':
                workFolder = asFolder(optarg);
                break;
            case 's':
                sources.push_back(optarg);
                break;
            case 'R':
                retranslationFolder = asFolder(optarg);
                break;
            case 'o':
                updateObjects = optarg;
                break;
            case 'O':
                retranslationObjects = optarg;
                break;
            case 'x':
                proxyText = optarg;
                break;
            case 'u':
                proxyUser = optarg;
                break;
            case 'k':
                keyFile = optarg;
                break;
            case 'K':
                firstLevelFile = optarg;
                break;
            case 't':
                // Zero and negative time-outs are refused here, along with text that is not a
                // number.
                if (!STRING(optarg).toInt(timeout) || timeout <= 0) return usage();
                break;
            case 'a':
                active = true;
                break;
            case 'p':
                optional.push_back(optarg);
                break;
            case 'r':
                rollback = true;
                break;
            case 'v':
                verbose = true;
                break;
            case 'h':
                std::fputs(kUsage, stdout);
                return 0;
            default:
                return usage();
        }
    }
    // Operands without an option letter are refused. asFolder never returns an empty string, so an
    // empty folder here means that -d or -w was not given. Sources are not tested, so a rollback
    // needs no -s.
    if (optind != argc || dataFolder.empty() || workFolder.empty()) return usage();
    // Done after the option loop because -b and -d may come in either order; "/p/" as data folder
    // gives "/p/bases/".
    if (baseFolder.empty()) baseFolder = dataFolder + "bases/";

    if (!keyFile.empty()) {
        std::string key, why;
        // The key is installed only if the file could be read. When reading succeeds but the key
        // is refused, there may be no reason text, and the message then says "not a key".
        if (!read_trusted_key_file(keyFile, key, why) ||
            sign_set_builtin_pubkey(key.c_str()) != 0) {
            std::fprintf(stderr, "upd-run: the trusted key file %s cannot be used: %s\n",
                         keyFile.c_str(), why.empty() ? "not a key" : why.c_str());
            return 2;
        }
    }
    // Declared outside the block so that the bytes handed to ZERN_SetFirstLevelKeys stay in place
    // while the engine runs; the end of the function looks at it again to decide whether to
    // withdraw the keys.
    std::vector<uint8_t> firstLevel;
    if (!firstLevelFile.empty()) {
        if (!readFile(firstLevelFile, firstLevel) ||
            ZERN_SetFirstLevelKeys(firstLevel.data(), firstLevel.size()) != ZERN_SUCCESS) {
            std::fprintf(stderr, "upd-run: the first-level key file %s cannot be used\n",
                         firstLevelFile.c_str());
            return 2;
        }
    }

    updtest::StderrLog stderrLog;
    VRUPD::Log* log = verbose ? &stderrLog : nullptr;
    PrintingJournal journal;
    RunCallbacks callbacks(log);
    // A reference, so the assignments below change the callbacks' own settings. They are complete
    // before the Updater is made.
    VRUPD::UpdaterSettings& s = callbacks.settings();
    s.temporaryFolder = workFolder;
    s.localRegion = "*";
    s.language = "English";
    s.operatingSystem = VRUPD::OperatingSystem{"Linux", ""};
    s.passiveFtp = !active;
    s.networkTimeout = timeout;
    if (!parseObjects(updateObjects, s.updateObjects)) return usage();
    // -O is looked at only together with -R; without a retranslation folder its text is not
    // parsed.
    if (!retranslationFolder.empty()) {
        s.retranslationEnabled = true;
        s.retranslationFolder = retranslationFolder;
        if (!parseObjects(retranslationObjects, s.retranslationObjects)) return usage();
    }
    // Depends on the -x text alone, and the checks below end the run if it is malformed, so a
    // mistyped proxy never leads to a direct connection.
    const bool useProxy = !proxyText.empty();
    if (useProxy) {
        const size_t colon = proxyText.rfind(':');
        int port = 0;
        // "proxy:8080" passes; "proxy", "proxy:0" and "proxy:70000" do not. The upper limit keeps
        // the cast to uint16_t below from cutting the number.
        if (colon == std::string::npos || !STRING(proxyText.substr(colon + 1)).toInt(port) ||
            port <= 0 || port > 65535) {
            std::fprintf(stderr, "upd-run: the proxy is HOST:PORT: %s\n", proxyText.c_str());
            return 2;
        }
        s.proxyAddress = proxyText.substr(0, colon);
        s.proxyPort = uint16_t(port);
        const char* password = std::getenv("UPD_RUN_PROXY_PASSWORD");
        s.proxyUserName = proxyUser;
        s.proxyPassword = password ? password : "";
        // The list always starts with no authorization; Basic follows only if -u gave a user name.
        s.authorizationMethods.add(VRUPD::kNoAuthorization, false);
        if (!proxyUser.empty()) s.authorizationMethods.add(VRUPD::kBasicAuthorization, true);
    }
    // Added in command line order, each with the same proxy choice, so sources with and without
    // the proxy cannot be mixed in one run.
    for (const std::string& source : sources)
        s.sources.add(VRUPD::UserUrlSource, STRING(source), useProxy, STRING("diffs/"));
    for (const std::string& name : optional) callbacks.addOptionalFile(name);
    callbacks.setVariable("DataFolder", dataFolder);
    callbacks.setVariable("BaseFolder", baseFolder);

    // The braces zero the structure, so no flags are set: the handler stays installed after the
    // first signal, and a blocking call that a signal interrupts may return with EINTR.
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    // The rollback information lives in the rollback folder, written when
    // the callbacks go at the end of the run, as the program keeps it.
    const STRING rollbackFolder = callbacks.rollbackFolder(false);
    // The folder is made before the engine starts, so a working folder that cannot be written ends
    // the run before any update step.
    if (!VRUPD::createFolderRecursively(rollbackFolder, log)) {
        std::fprintf(stderr, "upd-run: the folder %s cannot be made\n", rollbackFolder.c_str());
        return 1;
    }
    callbacks.keepRollbackInformation(rollbackFolder.str() + "rollback.conf");

    VRUPD::UpdateResult result;
    {
        VRUPD::Updater updater(callbacks, journal, log);
        result = rollback ? updater.doRollback() : updater.doUpdate();
    }
    std::printf("result %d %s\n", int(result), VRUPD::updateResultText(result).c_str());
    std::fflush(stdout);
    // Takes the keys out again before the buffer they came from is destroyed.
    if (!firstLevel.empty()) ZERN_SetFirstLevelKeys(nullptr, 0);
    return int(result);
}

}  // namespace

int main(int argc, char** argv) {
    return tools::run_tool("upd-run", run, argc, argv);
}
