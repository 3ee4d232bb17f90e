/*
 * Forks a child that plays a program holding at a point: it announces its pid in a file and waits
 * for a release file, while the parent checks the waiting helpers against it.
 */
#include "qivtest/waits.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "qivtest/temp_dir.h"

namespace {

TEST(Waits, StartedPidComesOnceTheLineIsWholeAndEndsSeesTheProcessGo) {
    qivtest::TempDir dir("qivtest-waits");
    const std::string held = dir.file("held");
    const pid_t child = ::fork();
    if (child == 0) {
        // Half a line first: the reader must wait for its newline.
        std::ofstream(held + ".started") << ::getpid() << std::flush;
        qivtest::pause_briefly();
        // Opening the file again truncates it, so the full line replaces the half one.
        std::ofstream(held + ".started") << ::getpid() << "\n";
        while (!qivtest::exists_nofollow(held + ".release")) qivtest::pause_briefly();
        ::_exit(0);
    }
    EXPECT_EQ(qivtest::started_pid(held), child);
    EXPECT_TRUE(qivtest::running(child));
    qivtest::write_text(held + ".release", "");
    int status = 0;
    // The child is reaped here, before the checks that it has gone.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(qivtest::ends(child));
    EXPECT_FALSE(qivtest::running(child));
}

}  // namespace
