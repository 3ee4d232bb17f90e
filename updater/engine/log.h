// VRUPD::Log: the trace sink of the update engine and its support
// libraries. The updater program implements it over its logger; the engine
// tests the pointer before every trace and traces nothing without a log.
// Called on the engine's one thread.
#ifndef QIV_UPDATER_ENGINE_LOG_H
#define QIV_UPDATER_ENGINE_LOG_H

namespace VRUPD {

class Log {
public:
    Log() = default;
    virtual ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // One printf-style trace line.
    virtual void print(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
};

}  // namespace VRUPD

#endif
