/*
 * Runs an administrator's command for a single object or for a container. Both variants expand the
 * template against their own macro table, refuse it with a syntax error if it uses a macro they
 * don't support, and pass the values to exec() as environment variables. The container variant
 * also writes its findings to a temporary list file, which lives until the command has ended.
 */
#include "actions/object_actions.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "actions/command_template.h"

namespace {

using qivactions::Macro;

constexpr const char* kFullPath = "%FULLPATH%";
constexpr const char* kVirusName = "%VIRUSNAME%";
constexpr const char* kFileName = "%FILENAME%";
constexpr const char* kList = "%LIST%";
constexpr const char* kContainerType = "%CONTAINERTYPE%";

// The macro table and the value list must use the same constant, because pick() matches by
// variable name and silently drops a variable that has no value.
constexpr const char* kVarFullPath = "ACTION_FULLPATH";
constexpr const char* kVarVirusName = "ACTION_VIRUSNAME";
constexpr const char* kVarFileName = "ACTION_FILENAME";
constexpr const char* kVarList = "ACTION_LIST";
constexpr const char* kVarContainerType = "ACTION_CONTAINERTYPE";

// The folder part ("/" when the path has no "/") and the file name.
void split_object_path(const std::string& path, std::string* folder, std::string* name) {
    // /x/y/f gives /x/y and f; /f gives an empty folder and f.
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        *folder = "/";
        *name = path;
    } else {
        *folder = path.substr(0, slash);
        *name = path.substr(slash + 1);
    }
}

// The variables of the macros the command uses, with their values.
QivActions::Variables pick(const std::vector<std::string>& used,
                           const std::vector<std::pair<std::string, std::string>>& values) {
    // Variables the template doesn't mention are left out of the child's added environment.
    QivActions::Variables out;
    for (const std::string& var : used)
        for (const auto& [name, value] : values)
            if (name == var) out.emplace_back(name, value);
    return out;
}

// Removes the list file when it goes out of scope.
struct ListFile {
    // Stays empty until a file exists, so the destructor then has nothing to unlink.
    std::string path;
    ~ListFile() {
        if (!path.empty()) unlink(path.c_str());
    }
};

}  // namespace

void QivActions_Object::object_done() {}

void QivActions_Object::perform(const std::string& templ, const std::string& path,
                                const std::vector<ActionEntry>& entries, const std::string&) {
    static const std::vector<Macro> macros = {
        {kFullPath, kVarFullPath, true},
        {kVirusName, kVarVirusName, true},
        {kFileName, kVarFileName, true},
        {kList, kVarList, false},
        {kContainerType, kVarContainerType, false},
    };
    qivactions::Expansion x = qivactions::expand_template(templ, macros);
    // Thrown before anything runs, since the expansion stopped at this macro.
    if (!x.unsupported.empty()) throw Error(Error::kSyntax, x.unsupported);
    std::string folder, name;
    split_object_path(path, &folder, &name);
    // Only the first entry's name is passed on; without entries the variable is set but empty.
    std::string detection = entries.empty() ? std::string() : entries.front().detection_name;
    // With path /x/y/f, the template "ls %FULLPATH%/%FILENAME%" runs as ls
    // "${ACTION_FULLPATH}"/"${ACTION_FILENAME}", with the values /x/y and f.
    exec(x.command,
         pick(x.used, {{kVarFullPath, folder}, {kVarVirusName, detection}, {kVarFileName, name}}));
}

void QivActions_Container::object_done() {}

void QivActions_Container::perform(const std::string& templ, const std::string& path,
                                   const std::vector<ActionEntry>& entries,
                                   const std::string& container_type) {
    // A container may hold several detections, so the single virus name is refused here and the
    // list is offered instead.
    static const std::vector<Macro> macros = {
        {kFullPath, kVarFullPath, true},           {kVirusName, kVarVirusName, false},
        {kFileName, kVarFileName, true},           {kList, kVarList, true},
        {kContainerType, kVarContainerType, true},
    };
    qivactions::Expansion x = qivactions::expand_template(templ, macros);
    if (!x.unsupported.empty()) throw Error(Error::kSyntax, x.unsupported);
    // Declared outside the block below so that it outlives exec(), which waits for the shell; the
    // file is also removed when something throws.
    ListFile list;
    if (templ.find(kList) != std::string::npos) {
        char buf[4096];
        int fd = create_action_temp_file(buf, sizeof buf);
        if (fd < 0) throw Error(Error::kExec, std::strerror(errno));
        // Set before the first write, so a failed write removes the file too.
        list.path = buf;
        std::string text;
        // One line per entry that has a listed result flag: detection name, tab, object name. If
        // no entry qualifies, the file is still made, but empty.
        for (const ActionEntry& e : entries)
            if (e.result_flags & kListedResultFlags)
                text += e.detection_name + "\t" + e.object_name + "\n";
        std::size_t done = 0;
        // write() may accept only part of the text, so the loop continues from what was written.
        while (done < text.size()) {
            ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Saved first because close() may change errno.
                int e = errno;
                ::close(fd);
                throw Error(Error::kExec, std::strerror(e));
            }
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    std::string folder, name;
    split_object_path(path, &folder, &name);
    // The list variable holds the file's path, not its content.
    exec(x.command, pick(x.used, {{kVarFullPath, folder},
                                  {kVarFileName, name},
                                  {kVarList, list.path},
                                  {kVarContainerType, container_type}}));
}
