// A stand-in for the broker that takes the updater's events: a listening
// TCP socket on 127.0.0.1 (a free port) or UNIX-domain socket; one thread
// accepts connections and reads every one with ipc::Helper, keeping each
// message with the number of its connection. A listener made not to read
// accepts and then leaves its connections alone. Tests only.
#ifndef QIV_UPDATER_PROGRAM_TESTS_EVENT_LISTENER_H
#define QIV_UPDATER_PROGRAM_TESTS_EVENT_LISTENER_H

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/helper.h"
#include "ipc/response.h"

namespace renewixtest {

struct Received {
    int connection;  // 0 for the first accepted connection, and so on
    ipc::Response message;
};

class EventListener {
public:
    enum Reading { kReads, kNeverReads };

    // TCP on 127.0.0.1, a port of the system's choice.
    explicit EventListener(Reading reading = kReads);
    // UNIX-domain socket at `path`. A path longer than the address field is
    // bound by its first bytes, as a careless peer would cut it.
    explicit EventListener(const std::string& path, Reading reading = kReads);
    ~EventListener();
    EventListener(const EventListener&) = delete;
    EventListener& operator=(const EventListener&) = delete;

    uint16_t port() const { return port_; }
    // The messages so far once there are at least `count` (or after
    // `waitMs`, with what came).
    std::vector<Received> waitFor(std::size_t count, int waitMs = 20000);
    // The messages so far.
    std::vector<Received> received();
    // Accepted connections so far.
    int connections() const { return accepted_; }
    // Whether a frame did not parse.
    bool broken() const { return broken_; }
    // The accepted connections' descriptors start reading again (kNeverReads
    // only).
    void startReading() { reading_ = true; }

private:
    struct Connection : ipc::HelperAction {
        Connection(EventListener* owner, int fd, int number);
        ~Connection() override;
        void execute(ipc::Response message) override;
        EventListener* owner;
        int fd;
        int number;
        bool open = true;
        ipc::Helper reader;
    };

    void start();
    void loop();

    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> reading_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> broken_{false};
    std::atomic<int> accepted_{0};
    std::list<Connection> connections_;  // the thread's own
    std::mutex mutex_;
    std::vector<Received> messages_;
    std::thread thread_;
};

}  // namespace renewixtest

#endif
