// A library for the library-loading tests. DllMain refuses the load while
// QIV_TEST_DLL_REFUSE is set.
#include <cstdlib>

extern "C" {

int qiv_test_dll_events = 0;

int DllMain(void*, unsigned reason, void*) {
    qiv_test_dll_events = qiv_test_dll_events * 10 + static_cast<int>(reason) + 1;
    return std::getenv("QIV_TEST_DLL_REFUSE") ? 0 : 1;
}

int qiv_test_answer() {
    return 42;
}
}
