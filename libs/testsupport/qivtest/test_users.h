// The machine's test users, for the tests that run clients as other users
// (the broker's per-user isolation, attacks on the on-access monitor): the
// group "vrusers" with the users mw1 and mw2 in it, and mwx outside it.
#ifndef QIVTEST_TEST_USERS_H
#define QIVTEST_TEST_USERS_H

namespace qivtest {

// Creates the group and the users where they are missing. Several tests may
// ask at the same time: a lock file orders them (it stays, in the machine's
// folder of lock files rather than in /tmp). Needs root; false otherwise or
// when the users are not there afterwards.
bool ensure_test_users();

}  // namespace qivtest

#endif  // QIVTEST_TEST_USERS_H
