// renewix: brings the anti-virus bases up to date (see program/entry.h).
#include "program/entry.h"

int main(int argc, char** argv) {
    return renewix::renewixMain(argc, argv);
}
