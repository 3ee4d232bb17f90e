/*
 * Supplies what main and the daemon need around start-up: the texts shown to the user, the
 * configuration load, the engine's trusted key and an optional faster clock. Configuration errors
 * leave here as MonitorError code 5 with readable text built by config_error_detail(), so callers
 * handle one exception type for them. use_trusted_key_file() opens the same file again through a
 * small reader of its own and relies on load_monitor_config() having read it shortly before.
 * install_test_clock() replaces the process-wide Net clock, so it belongs before code that starts
 * timing.
 */
#include "monitor/monitor_startup.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config/config.h"
#include "config/config_error.h"
#include "config/daemon_settings.h"
#include "files/trusted_key_file.h"
#include "monitor/monitor_error.h"
#include "net/clock.h"
#include "wrapper/av_engine.h"

void print_usage(const char* program) {
    std::printf("%s [-options]\n-c(C) config file\n-v show program version\n-h this help\n",
                program);
    std::fflush(stdout);
}

std::string build_date() {
    // __DATE__ pads a day below 10 with a blank ("Dec  7 2026").
    char month[4] = {0};
    int day = 0, year = 0;
    // %d skips leading blanks, so "Dec  7 2026" gives day 7 and is printed as "Dec 7 2026", with a
    // single blank.
    std::sscanf(__DATE__, "%3s %d %d", month, &day, &year);
    char out[32];
    std::snprintf(out, sizeof out, "%s %d %04d", month, day, year);
    return out;
}

std::string build_time() {
    return __TIME__;
}

std::string banner_line() {
    char line[256];
    // The arguments must keep the order of the placeholders in kBannerFormat: platform, version,
    // build number, date, time. A longer line would be cut at 255 characters.
    std::snprintf(line, sizeof line, monitor_text::kBannerFormat, monitor_text::kPlatform,
                  monitor_text::kVersion, monitor_text::kBuild, build_date().c_str(),
                  build_time().c_str());
    return line;
}

void print_version() {
    std::printf("%s\n%s\n%s\n", banner_line().c_str(), monitor_text::kRightsLine1,
                monitor_text::kRightsLine2);
    std::fflush(stdout);
    std::exit(monitor_text::kExitOk);
}

std::string config_error_detail(int code, const std::string& section, const std::string& key,
                                const std::string& text) {
    std::string out;
    switch (code) {
        case QivConfig::ConfigError::kMandatory:
            return "parameter " + key + " is not found in section [" + section + "]";
        case QivConfig::ConfigError::kUnknownParameter:
            return "unknown parameter " + key + " in section [" + section + "]";
        case QivConfig::ConfigError::kBadValue:
            return "wrong value of parameter " + key + " in section [" + section + "]";
        case QivConfig::ConfigError::kNoSection:
            return "section [" + section + "] was not found";
        // The detail stays empty here, so the message of load_monitor_config() ends right after
        // its "Error reading config: " prefix.
        case QivConfig::ConfigError::kCannotOpen:
            return out;
        default:
            // The fallback shows the raw fields. Were 42 an unlisted code, section "path", key
            // "size" and text "bad" would give "err = 42 in section=path key = size err_str=bad"
            // and a line end.
            append_text(out, "err = ");
            append_decimal(out, code);
            append_text(append_text(out, " in section="), section);
            append_text(append_text(out, " key = "), key);
            append_text(append_text(out, " err_str="), text);
            return append_text(out, "\n");
    }
}

void load_monitor_config(const std::string& path, SmartPtr<MonitorConfig>& config) {
    config = nullptr;
    try {
        SmartPtr<MonitorConfig> fresh(new MonitorConfig(path));
        fresh->read();
        // Handed over only after read() has returned. If it throws, fresh releases the half-read
        // object and the caller never sees it.
        config = fresh;
    } catch (const QivConfig::ConfigError& e) {
        throw MonitorError(5, "Error reading config: " +
                                  config_error_detail(e.code, e.section, e.parameter, e.text));
    }
}

namespace {

// The one key of the shared section "path" that names the trusted key file.
class TrustedKeySetting : public QivConfig::Config {
public:
    // Binding happens in the constructor body, when the member file already exists; load() then
    // fills it.
    explicit TrustedKeySetting(const std::string& path) : Config(0, path, false) {
        bind_string("path", "trustedkeyfile", false, "", file);
    }
    std::string file;
};

}  // namespace

void use_trusted_key_file(const std::string& config_path) {
    TrustedKeySetting setting(config_path);
    try {
        setting.load();
    } catch (const QivConfig::ConfigError&) {
        return;  // the configuration was read just before; nothing more to say
    }
    std::string key, why;
    if (!setting.file.empty()) {
        if (!read_trusted_key_file(setting.file, key, why))
            throw MonitorError(5, "Cannot use trusted key file " + setting.file + ": " + why);
    }
    try {
        // Runs whether or not a key file is named, so every call that gets this far sets the
        // engine's key anew.
        QivAvEngine::set_trusted_key(key);
    } catch (const QivAVerror& e) {
        throw MonitorError(5, "Cannot use trusted key file " + setting.file + ": " + e.what());
    }
}

std::string& append_decimal(std::string& text, int number) {
    char buffer[100];
    std::snprintf(buffer, sizeof buffer, "%d", number);
    text += buffer;
    return text;
}

std::string& append_text(std::string& text, const std::string& other) {
    text += other;
    return text;
}

namespace {

// A clock whose seconds last `ms` real milliseconds, starting at the real time.
class ScaledClock : public Net::Clock {
public:
    // Needs ms above 0, because now() divides by it; install_test_clock() checks that. Elapsed
    // time comes from the steady clock, so a change of the system time does not make this clock
    // jump.
    explicit ScaledClock(int ms)
        : ms_(ms), base_(std::time(nullptr)), start_(std::chrono::steady_clock::now()) {}
    std::time_t now() override {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start_)
                                 .count();
        // With ms_ = 100, 1500 real milliseconds after construction count as 15 seconds on top of
        // base_.
        return base_ + static_cast<std::time_t>(elapsed / ms_);
    }
    int poll_wait_ms(int seconds) override {
        // Multiplied as long long so that a large wait cannot overflow int, then capped at
        // 86400000 ms, which is 24 hours. With ms_ = 100, a wait of 5 seconds becomes 500 ms.
        const long long ms = static_cast<long long>(seconds) * ms_;
        return ms > 86400000 ? 86400000 : static_cast<int>(ms);
    }

private:
    int ms_;
    std::time_t base_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace

void install_test_clock() {
    const int ms = QivConfig::daemon_settings().monitor_second_ms;
    if (ms > 0) Net::set_clock(std::make_shared<ScaledClock>(ms));
}
