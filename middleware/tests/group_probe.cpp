// Test helper: prints getUsersGroupId(7), for runs under a private /etc/group.
#include <iostream>

#include "middleware/users_group.h"

int main() {
    std::cout << mw::getUsersGroupId(7) << std::endl;
    return 0;
}
