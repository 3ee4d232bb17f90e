// libvrcsstd: base library, error objects, the connector interfaces' key
// functions and the records tests read.
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cwchar>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "vrconn.h"
#include "vrerr.h"
#include "vrstd.h"
#include "vrtest.h"

namespace {

// Bounds the trace list only. Assertions and failures are kept until clear_records.
constexpr std::size_t kTracesKept = 1000;

// One mutex guards all three lists. It is not recursive, so code that holds it must not call
// Trace, assertion_check or SayFailure.
struct Records {
    std::mutex mutex;
    std::deque<std::wstring> traces;
    std::vector<std::string> assertions;
    std::vector<vrtest::Failure> failures;
};
// A function-local static is built on first use, and that is thread-safe, so tracing works even
// from static initialisers that run before this file's own.
Records& records() {
    static Records r;
    return r;
}
// Atomic and separate from the mutex, so creating or freeing errors and strings never takes the
// record lock.
std::atomic<long> g_live_errors{0};
std::atomic<long> g_live_strings{0};

}  // namespace

namespace vrtest {
// A function rather than a variable, so that the parameter library can share the counter by
// declaring it, and so that it is initialised whichever library's statics run first.
std::atomic<long>& live_params_counter() {
    static std::atomic<long> n{0};
    return n;
}
// Returns a copy made under the lock, so the caller can walk it while other threads go on tracing.
std::vector<std::wstring> traces() {
    std::lock_guard<std::mutex> lock(records().mutex);
    return {records().traces.begin(), records().traces.end()};
}
std::vector<std::string> assertions() {
    std::lock_guard<std::mutex> lock(records().mutex);
    return records().assertions;
}
std::vector<Failure> failures() {
    std::lock_guard<std::mutex> lock(records().mutex);
    return records().failures;
}
// Empties the lists but leaves the live counters alone, since those follow objects that still
// exist.
void clear_records() {
    std::lock_guard<std::mutex> lock(records().mutex);
    records().traces.clear();
    records().assertions.clear();
    records().failures.clear();
}
long live_errors() {
    return g_live_errors;
}
long live_params() {
    return live_params_counter();
}
long live_strings() {
    return g_live_strings;
}
}  // namespace vrtest

namespace VRSTD {

VRBaseQI::~VRBaseQI() = default;

// Wall-clock milliseconds. The value can step backwards when the system time is set, so it should
// not be used to measure intervals.
precise_time_t precise_time_t::Now() {
    precise_time_t t;
    t.ms = std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
    return t;
}

// Only counts holders and excludes nobody. Each Lock needs one Unlock, because Wait returns only
// at exactly zero.
void LockCount::Lock() {
    VRSTD_InterlockedIncrement(&count_);
}
void LockCount::Unlock() {
    VRSTD_InterlockedDecrement(&count_);
}
long LockCount::Read() const {
    return __atomic_load_n(&count_, __ATOMIC_SEQ_CST);
}
// Polls every 100 ms, so the last Unlock may be noticed up to that much later. The result is 0 by
// construction, and nothing stops a new Lock straight after it.
long LockCount::Wait() {
    long n;
    while ((n = Read()) != 0) VRSTD_Sleep(100);
    return n;
}

void Trace(int level, const wchar_t* module, const wchar_t* format, ...) {
    wchar_t text[1024];
    va_list args;
    va_start(args, format);
    std::vswprintf(text, sizeof text / sizeof text[0], format, args);
    va_end(args);
    // Keeps the string built below inside the buffer, even if the formatted text filled it.
    text[1023] = L'\0';
    // Trace(2, L"VRPAR", L"%ls", L"type") gives "2 VRPAR type". The line is built before the lock
    // is taken, to keep the locked part short.
    std::wstring line = std::to_wstring(level) + L" " + (module ? module : L"") + L" " + text;
    std::lock_guard<std::mutex> lock(records().mutex);
    records().traces.push_back(std::move(line));
    // The 1001st line pushes out the oldest one.
    if (records().traces.size() > kTracesKept) records().traces.pop_front();
}

// A failed condition is only recorded, as in "n > 0 at a.cpp:12", and the caller carries on.
void assertion_check(bool condition, const char* text, const char* file, int line) {
    if (condition) return;
    std::lock_guard<std::mutex> lock(records().mutex);
    records().assertions.push_back(std::string(text ? text : "") + " at " + (file ? file : "") +
                                   ":" + std::to_string(line));
}

}  // namespace VRSTD

extern "C" {
// Returns the value after the change, as the decrement does: going from 1 to 0 returns 0, so
// exactly one thread sees the last release.
long VRSTD_InterlockedIncrement(volatile long* counter) {
    return __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST);
}
long VRSTD_InterlockedDecrement(volatile long* counter) {
    return __atomic_sub_fetch(counter, 1, __ATOMIC_SEQ_CST);
}
void VRSTD_Sleep(unsigned long milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
// Null stays null, while an empty text gives a real one-element string. The result must go back
// through VRSTD_FreeWSTR, which also keeps live_strings right.
wchar_t* VRSTD_AllocWSTR(const wchar_t* text) {
    if (text == nullptr) return nullptr;
    const std::size_t n = std::wcslen(text);
    wchar_t* s = new wchar_t[n + 1];
    std::wmemcpy(s, text, n + 1);
    ++g_live_strings;
    return s;
}
// The extra last slot is null, so the array can be walked without its count. Null entries stay
// null, and live_strings counts the strings but not the array.
wchar_t** VRSTD_AllocArrayWSTR(std::size_t count, const wchar_t* const* texts) {
    wchar_t** a = new wchar_t*[count + 1];
    for (std::size_t i = 0; i < count; ++i) a[i] = VRSTD_AllocWSTR(texts[i]);
    a[count] = nullptr;
    return a;
}
void VRSTD_FreeWSTR(wchar_t* text) {
    if (text == nullptr) return;
    --g_live_strings;
    delete[] text;
}
// count must be the one given at allocation: a smaller one would leave strings behind, and a
// larger one would read past the terminator.
void VRSTD_FreeArrayWSTR(std::size_t count, wchar_t** texts) {
    if (texts == nullptr) return;
    for (std::size_t i = 0; i < count; ++i) VRSTD_FreeWSTR(texts[i]);
    delete[] texts;
}
wchar_t* VRSTD_CreateGloballyUniqueString() {
    std::random_device rd;
    wchar_t text[40];
    // The masks hold the short groups to four digits: 8+4+4+4+12 digits and four dashes make 36
    // characters, which fit in 40 with the terminator. All digits are random, with no version bits
    // set.
    std::swprintf(text, 40, L"%08x-%04x-%04x-%04x-%04x%08x", rd(), rd() & 0xffff, rd() & 0xffff,
                  rd() & 0xffff, rd() & 0xffff, rd());
    return VRSTD_AllocWSTR(text);
}
}

VRSTD::precise_time_t VRSTD_GetPreciseTime() {
    return VRSTD::precise_time_t::Now();
}

namespace VRERR {

Error::Error(const wchar_t* module, long code, const char* file, int line, const wchar_t* argument)
    : module_(module ? module : L""),
      code_(code),
      argument_(argument ? argument : L""),
      file_(file ? file : ""),
      line_(line) {
    ++g_live_errors;
}
Error::~Error() {
    --g_live_errors;
}
// The identifier is compared by content, not by address. On success the caller receives a new
// reference that it must release; on any other identifier it receives null.
bool Error::QueryInterface(VRSTD::VRSTD_IID iid, void** ppObject) {
    if (ppObject == nullptr) return false;
    *ppObject = nullptr;
    if (iid != nullptr && std::string(iid) == "VRERR::Error") {
        AddRef();
        *ppObject = this;
    }
    return *ppObject != nullptr;
}

// Only reads the error and does not release it, so the caller still owns it. A null error is
// recorded with code 0.
void SayFailure(int level, Error* error, const wchar_t* module, const char*, int) {
    std::lock_guard<std::mutex> lock(records().mutex);
    records().failures.push_back({level, error ? error->GetCode() : 0, module ? module : L""});
}

}  // namespace VRERR

void VRERR_throwError(const wchar_t* module, long code, const char* file, int line, void*,
                      const wchar_t* argument) {
    // Throws a pointer, so a handler must catch VRERR::Error*, as guarded() does; catching by
    // reference would miss it. The handler takes over the new object.
    throw new VRERR::Error(module, code, file, line, argument);
}
// The counterpart of VRERR_throwError for callers that cannot let an exception through. ppError
// must not be null, and the caller takes over the object.
void VRERR_CreateError(VRERR::Error** ppError, const wchar_t* module, long code, const char* file,
                       int line, void*, const wchar_t* argument) {
    *ppError = new VRERR::Error(module, code, file, line, argument);
}

namespace VRCONN {
// The first virtual function of Notifier that is neither pure nor inline, so defining it here is
// what places the class's vtable in this library.
void Notifier::Reserved1() {}
void Notifier::Reserved2() {}
Notifier::~Notifier() = default;
// For GuiCall and the interfaces below, the destructor plays that role. Making one inline would
// spread the vtable over every user of the header.
GuiCall::~GuiCall() = default;
SettingsSynchronizerBase::~SettingsSynchronizerBase() = default;
SettingsSynchronizer::~SettingsSynchronizer() = default;
TaskSettingsSynchronizer::~TaskSettingsSynchronizer() = default;
TasksSynchronizer::~TasksSynchronizer() = default;
AppSynchronizer::~AppSynchronizer() = default;
AppFirewallHook::~AppFirewallHook() = default;
AppGuiCalls::~AppGuiCalls() = default;
Connector::~Connector() = default;
}  // namespace VRCONN
