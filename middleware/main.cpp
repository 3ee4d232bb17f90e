// The broker daemon middleware.
#include "middleware/entry.h"

int main(int argc, char** argv) {
    return mw::middleware_main(argc, argv);
}
