// StringToFileSaver: writes a text to a file through the poll loop, piece by
// piece as the descriptor accepts it, and puts it in place of its target only
// when all of it is written.
//
// The text goes to a fresh temporary file beside the target (same folder,
// unpredictable name, created exclusively without following links, mode
// 0600). When the Manager removes the finished saver, the temporary file gets
// the old target's owner, group and mode (by descriptor), is flushed to disk
// and renamed over the target, and the folder is flushed too; readers see
// either the old file or the new one, never none. After a failure (a write
// error, a hang-up or error on the descriptor, or any step of the finishing
// work) the temporary file is removed and the target is untouched.
//
// Register with Manager::add; a saver whose temporary file could not be
// created has descriptor -1 and is refused there.
#pragma once

#include <string>

#include "middleware/manager.h"

namespace mw {

class StringToFileSaver : public Socket {
public:
    StringToFileSaver(const std::string& target, const std::string& content);
    ~StringToFileSaver() override;

    int pollEvents() override;
    void onWritable() override;
    void onHangUp() override { failed = true; }
    void onError() override { failed = true; }
    void finish() override;
    // Writes what is left at once (waiting while the file would block).
    bool complete_on_exit() override;

    const std::string& temporary_path() const { return temp; }

    // Removes the temporary files a saver of target left behind when the
    // process was killed during a save: regular files of target's folder
    // named "." + target's name + "." + a suffix of the saver's own form.
    // Links and anything else are left alone. Call it only while no other
    // saver of that target can be at work (at start-up, after the check for
    // a running broker).
    static void removeLeftovers(const std::string& target);

protected:
    std::string target;
    std::string temp;
    std::string content;
    std::size_t written = 0;
    bool failed = false;

private:
    void discard();
};

}  // namespace mw
