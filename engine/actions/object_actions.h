// Actions on a single file (QivActions_Object) and on a container whose
// inner objects were found (QivActions_Container): the command of the
// configuration, built from its template.
//
// Macros, replaced by references to environment variables of the command
// (see command_template.h), so a file or detection name with characters
// that mean something to the shell reaches the command as the same plain
// text and the command that runs is the template's:
//   "%FULLPATH%"      the object's folder (not the whole path)
//   "%FILENAME%"      the object's file name
//   "%VIRUSNAME%"     the first entry's detection name (single objects only)
//   "%LIST%"          a list file of the detections (containers only)
//   "%CONTAINERTYPE%" the container type (containers only)
// A macro the class does not support throws QivActions::Error kind 4 with
// the macro as the detail. Single-threaded.
#ifndef QIV_ACTIONS_OBJECT_ACTIONS_H
#define QIV_ACTIONS_OBJECT_ACTIONS_H

#include <string>
#include <vector>

#include "actions/actions.h"

// One object found in a file, in the owner's order.
struct ActionEntry {
    std::string object_name;
    std::string detection_name;
    int result_flags = 0;
};

// Result bits that put an object on a container's list: infected, some
// cured, warning, suspicious.
constexpr int kListedResultFlags = 0x04 | 0x10 | 0x40 | 0x80;

class QivActions_Object : public QivActions {
public:
    using QivActions::QivActions;

    virtual void object_done();
    // Builds the command from `templ` for the object at `path` and runs it
    // with exec(). `container_type` is not used by a single object.
    virtual void perform(const std::string& templ, const std::string& path,
                         const std::vector<ActionEntry>& entries,
                         const std::string& container_type = {});
};

class QivActions_Container : public QivActions {
public:
    using QivActions::QivActions;

    virtual void object_done();
    // As for a single object; "%LIST%" makes a list file (a line of the
    // detection name, a tab and the object name for every listed entry),
    // removed after the command.
    virtual void perform(const std::string& templ, const std::string& path,
                         const std::vector<ActionEntry>& entries,
                         const std::string& container_type = {});
};

#endif
