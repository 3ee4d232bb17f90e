#include "scanner/qiv_av_engine_port.h"

#include <exception>

#include "scanner/scan_result.h"
#include "wrapper/av_engine.h"

// The wrapper subclass: its slots go to the events of the running check.
// Outside a check (while the bases load) there are none and the slots keep
// the wrapper's behaviour.
class QivAvEnginePort::Wrapper : public QivAvEngine {
public:
    EngineEvents* events = nullptr;

    void on_yield() override {
        if (events) events->on_yield();
    }
    void on_object_begin() override {
        if (events) events->on_object_begin(current_name());
    }
    void on_object_done(const std::string& object, uint32_t result_bits) override {
        if (events) events->on_object_done(object, result_bits);
    }
    void on_object_message(int code, const std::string& text) override {
        if (events) events->on_object_message(code, text);
    }
    uint32_t before_cure(const std::string&, const std::string&) override {
        return events && events->before_cure() ? 1 : 0;
    }
};

namespace {

// The events of one check, withdrawn however the check ends.
class EventsScope {
public:
    EventsScope(EngineEvents*& slot, EngineEvents& events) : slot_(slot) { slot_ = &events; }
    ~EventsScope() { slot_ = nullptr; }
    EventsScope(const EventsScope&) = delete;
    EventsScope& operator=(const EventsScope&) = delete;

private:
    EngineEvents*& slot_;
};

// Failures of one file seen before the kernel starts on it: the wrapper is
// still ready for the next file.
bool is_file_failure(uint32_t code) {
    return code == QIVAV_FILE_NOT_FOUND || code == QIVAV_PERMISSION ||
           code == QIVAV_INVALID_ARGUMENT;
}

struct NameSink {
    const ScanEngine::NameCallback* callback;
    std::exception_ptr error;
};

// The kernel calls this for every threat name while the bases load; an
// exception must not cross the kernel, so the first one waits for the end
// of the load.
void forward_name(const char* name, void* value) {
    auto* sink = static_cast<NameSink*>(value);
    if (sink->error || name == nullptr) return;
    try {
        (*sink->callback)(name);
    } catch (...) {
        sink->error = std::current_exception();
    }
}

void copy_result(const CheckResult& from, EngineCheckResult& to) {
    to.bits = from.result;
    to.infected.insert(to.infected.end(), from.infected.begin(), from.infected.end());
    to.cured.insert(to.cured.end(), from.cured.begin(), from.cured.end());
    to.warning.insert(to.warning.end(), from.warning.begin(), from.warning.end());
    to.suspicious.insert(to.suspicious.end(), from.suspicious.begin(), from.suspicious.end());
}

}  // namespace

QivAvEnginePort::QivAvEnginePort() : wrapper_(std::make_unique<Wrapper>()) {}

QivAvEnginePort::~QivAvEnginePort() = default;

void QivAvEnginePort::set_trusted_key(const std::string& key) {
    try {
        QivAvEngine::set_trusted_key(key);
    } catch (const QivAVerror&) {
        throw ScanEngineError{ScanEngineError::kBadFormat};
    }
}

void QivAvEnginePort::load_bases(const std::string& folder, const NameCallback& on_name,
                                 int32_t bases_set) {
    NameSink sink{&on_name, nullptr};
    try {
        wrapper_->load_bases(folder, &sink, on_name ? forward_name : nullptr, bases_set);
    } catch (const QivAVerror& e) {
        throw ScanEngineError{e.code()};
    }
    if (sink.error) std::rethrow_exception(sink.error);
}

EngineBasesInfo QivAvEnginePort::bases_info() const {
    try {
        const BasesInfo& info = wrapper_->bases_info();
        return EngineBasesInfo{info.records, info.year, info.month, info.day};
    } catch (const QivAVerror& e) {
        throw ScanEngineError{e.code()};
    }
}

void QivAvEnginePort::check_file(int fd, const struct stat& st, const std::string& path,
                                 uint32_t flags, EngineCheckResult& result, EngineEvents& events) {
    check_file_prefixed(fd, st, path, nullptr, 0, flags, result, events);
}

void QivAvEnginePort::check_file_prefixed(int fd, const struct stat& st, const std::string& path,
                                          const unsigned char* prefix, uint32_t prefix_length,
                                          uint32_t flags, EngineCheckResult& result,
                                          EngineEvents& events) {
    CheckResult found;
    try {
        EventsScope scope(wrapper_->events, events);
        wrapper_->check_descriptor(fd, st, path.c_str(), flags, &found, prefix, prefix_length);
    } catch (const QivAVerror& e) {
        if (wrapper_->state() != QivAvEngine::kReady || !is_file_failure(e.code()))
            throw ScanEngineError{e.code()};
        events.on_object_message(EngineEvents::kObjectName, path);
        events.on_object_done(path, scan_result::kError);
        result.bits = scan_result::kError;
        return;
    }
    copy_result(found, result);
}

void QivAvEnginePort::check_boot_records(int fd, const std::string& path, uint32_t flags,
                                         EngineCheckResult& result, EngineEvents& events) {
    CheckResult found;
    try {
        EventsScope scope(wrapper_->events, events);
        wrapper_->check_boot_descriptor(fd, path.c_str(), flags, &found);
    } catch (const QivAVerror& e) {
        if (wrapper_->state() != QivAvEngine::kReady || !is_file_failure(e.code()))
            throw ScanEngineError{e.code()};
        events.on_object_done(path, scan_result::kError);
        result.bits = scan_result::kError;
        return;
    }
    copy_result(found, result);
}

void QivAvEnginePort::stop_scan() {
    // Only a running check can be stopped; outside one there is nothing to do.
    if (wrapper_->state() == QivAvEngine::kChecking) wrapper_->stop_scan();
}

std::unique_ptr<ScanEngine> make_scan_engine() {
    return std::make_unique<QivAvEnginePort>();
}
