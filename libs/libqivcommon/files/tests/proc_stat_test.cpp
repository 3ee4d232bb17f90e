/*
 * Checks the parser and the reader of process status lines, first on literal text and then on live
 * processes. The second test uses the test process itself, whose values the system calls can
 * confirm, and a forked child that it follows from exit through zombie to reaped.
 */
#include "files/proc_stat.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

TEST(ProcStat, FieldsFollowTheLastParenthesis) {
    struct Case {
        const char* text;
        // On failure the state and the three ids are expected to stay zero, so a cut line yields
        // no half-filled result.
        bool ok;
        char state;
        long parent, group, session;
    } cases[] = {
        {"12 (sh) S 1 12 12 0 -1", true, 'S', 1, 12, 12},
        {"77 (a) b) (c) Z 5 6 7 0", true, 'Z', 5, 6, 7},
        {"9 (name with blanks ) R 2 3 4", true, 'R', 2, 3, 4},
        {"9 (cut", false, 0, 0, 0, 0},
        {"9 (empty)", false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        qivio::ProcStat stat;
        EXPECT_EQ(c.ok, qivio::parse_proc_stat(c.text, &stat)) << c.text;
        EXPECT_EQ(c.state, stat.state) << c.text;
        EXPECT_EQ(c.parent, stat.fields[4]) << c.text;
        EXPECT_EQ(c.group, stat.fields[5]) << c.text;
        EXPECT_EQ(c.session, stat.fields[6]) << c.text;
    }
}

TEST(ProcStat, ReadsALiveProcessAndSeesAZombie) {
    qivio::ProcStat self;
    ASSERT_TRUE(qivio::read_proc_stat(::getpid(), &self));
    EXPECT_EQ(::getppid(), self.fields[4]);
    EXPECT_EQ(::getpgrp(), self.fields[5]);
    EXPECT_GT(self.fields[22], 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it runs no exit handlers inherited from the test program.
    if (child == 0) ::_exit(0);
    // Not reaped yet: a zombie, then gone.
    for (int i = 0; i < 500 && qivio::process_alive(child); ++i) ::usleep(10000);
    EXPECT_FALSE(qivio::process_alive(child));
    qivio::ProcStat zombie;
    ASSERT_TRUE(qivio::read_proc_stat(child, &zombie));
    EXPECT_EQ('Z', zombie.state);
    // The wait removes the zombie's process entry, so the same read that just worked must now
    // fail.
    ASSERT_EQ(child, ::waitpid(child, nullptr, 0));
    EXPECT_FALSE(qivio::read_proc_stat(child, &zombie));
}

}  // namespace
