// Copies of a file that changes under the action: a backup or a move across
// file systems takes what the file holds when the copy begins, and the
// action goes on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "actions/actions.h"
#include "qivtest/temp_dir.h"

namespace {

// Changes the file at the moment its copy begins, as a writer racing the
// action would.
class RacedActions : public QivActions {
public:
    using QivActions::QivActions;
    std::function<void(const std::string& through)> change;

protected:
    void copy_begins(int fd) override { change("/proc/self/fd/" + std::to_string(fd)); }
};

void append(const std::string& path, const std::string& text) {
    const int out = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(out, 0);
    ASSERT_EQ(::write(out, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(out);
}

TEST(CopyRace, BackupHoldsWhatTheFileHoldsWhenCopiedAndTheRemoveGoesOn) {
    // Larger than one copy block, so the copy spans several reads.
    const std::string more(100000, 'a');
    const struct {
        const char* name;
        std::function<void(const std::string&)> change;
        std::string expected;
    } cases[] = {
        {"appended", [&](const std::string& p) { append(p, more); }, "first part;" + more},
        {"cut short", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 5), 0); }, "first"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qivtest::TempDir dir("qivact-race");
        const std::string backup = dir / "backup";
        const std::string file = dir / "infected";
        qivtest::write_text(file, "first part;");
        RacedActions actions(backup);
        actions.change = c.change;
        actions.remove(file);
        EXPECT_FALSE(qivtest::exists_nofollow(file));
        EXPECT_EQ(qivtest::read_text(backup + "/" + file), c.expected);
    }
}

}  // namespace
