#include "middleware/test_seams.h"

#include <cstdlib>
#include <ctime>
#include <memory>

#include "net/clock.h"

namespace mw::seams {

namespace {

// A positive whole number from the environment, or `fallback`.
long long positive(const char* name, long long fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    char* end = nullptr;
    const long long n = std::strtoll(v, &end, 10);
    if (*end != '\0' || n <= 0) return fallback;
    return n;
}

// Real time shifted so that it began at a chosen moment.
class ShiftedClock : public Net::Clock {
public:
    explicit ShiftedClock(std::time_t start) : shift_(start - std::time(nullptr)) {}
    std::time_t now() override { return std::time(nullptr) + shift_; }

private:
    std::time_t shift_;
};

}  // namespace

std::string temp_folder() {
    const char* v = std::getenv("QIV_MW_TMPDIR");
    if (v == nullptr || *v == '\0') return "/tmp/";
    std::string folder = v;
    if (folder.back() != '/') folder += '/';
    return folder;
}

int child_limit_seconds() {
    return static_cast<int>(positive("QIV_MW_CHILD_LIMIT", 120));
}

int heartbeat_period_seconds() {
    return static_cast<int>(positive("QIV_MW_PERIOD", 60));
}

int output_grace_seconds() {
    return static_cast<int>(positive("QIV_MW_OUTPUT_GRACE", 30));
}

void install_clock() {
    const long long start = positive("QIV_MW_CLOCK_START", 0);
    if (start > 0) Net::set_clock(std::make_shared<ShiftedClock>(static_cast<std::time_t>(start)));
}

}  // namespace mw::seams
