// A broker of the test's own for runs of qivscanner with "-W": a UNIX
// listener that speaks the framed protocol through the IPC library, and a
// run that records every event the scanner sends.
#pragma once

#include <sys/ioctl.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ipc/helper.h"
#include "ipc/response.h"
#include "net/local_socket.h"
#include "scanner/tests/test_env.h"

namespace scantest {

// Generous bound for a scanner that never shows up; only a broken scanner
// ever reaches it.
inline constexpr int kGiveUpMs = 120000;

class TestBroker {
public:
    explicit TestBroker(const std::string& path)
        : listener_(std::make_shared<Net::LocalSocket>(nullptr, -1, -1, -1, true)) {
        EXPECT_EQ(listener_->listen(path, 4), Net::IO_OK) << listener_->error_text();
    }

    bool accept() {
        if (listener_->wait(2, kGiveUpMs) != Net::IO_OK) return false;
        peer_ = std::make_shared<Net::LocalSocket>(nullptr, -1, -1, -1, true);
        return listener_->accept(peer_) == Net::IO_OK;
    }

    // The next message, or none at the end of the connection.
    std::optional<ipc::Response> next() {
        while (reader_.empty()) {
            if (peer_->wait(2, kGiveUpMs) != Net::IO_OK) return std::nullopt;
            char data[4096];
            int count = 0;
            if (peer_->read(data, sizeof data, count) != Net::IO_OK) return std::nullopt;
            reader_.put(data, count);
        }
        ipc::Response message;
        reader_.get(message);
        return message;
    }

    // The next message other than a beat (beats are counted).
    std::optional<ipc::Response> next_event() {
        for (;;) {
            auto m = next();
            if (!m || m->name != "scanner_beat") return m;
            ++beats;
            EXPECT_TRUE(m->values.empty());
        }
    }

    static std::string frame(const std::string& name, std::vector<ipc::Value> values = {}) {
        ipc::Response r(ipc::Response::RT_ANSWER, name, "");
        r.values = std::move(values);
        std::string out;
        ipc::response_to_protocol(r, out);
        return out;
    }

    void send_raw(const std::string& bytes) {
        int count = 0;
        std::size_t done = 0;
        while (done < bytes.size()) {
            ASSERT_EQ(
                peer_->write(bytes.data() + done, static_cast<int>(bytes.size() - done), count),
                Net::IO_OK);
            done += static_cast<std::size_t>(count);
        }
    }

    // Bytes the scanner sent that were not read yet.
    int unread() const {
        int n = 0;
        return ioctl(peer_->fd(), FIONREAD, &n) == 0 ? n : 0;
    }

    int beats = 0;

private:
    std::shared_ptr<Net::LocalSocket> listener_;
    std::shared_ptr<Net::LocalSocket> peer_;
    ipc::NAHelper reader_;
};

struct Recorded {
    std::vector<ipc::Response> events;
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.name);
        return out;
    }
    const ipc::Response* find(const std::string& name, std::size_t nth = 0) const {
        for (const auto& e : events) {
            if (e.name == name && nth-- == 0) return &e;
        }
        return nullptr;
    }
    std::size_t count(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& e : events) n += e.name == name;
        return n;
    }
};

// Runs the scanner against a test broker; on_event may answer each event.
inline RunResult run_with_broker(
    ScanEnv& env, std::vector<std::string> args, Recorded& rec,
    const std::function<void(TestBroker&, const ipc::Response&)>& on_event = {},
    int* beats = nullptr, pid_t* child = nullptr) {
    const std::string socket_path = env.dir / "broker.sock";
    TestBroker broker(socket_path);
    args.insert(args.begin(), {"-W", socket_path});
    RunResult r = env.run(args, [&](pid_t pid) {
        if (child) *child = pid;
        if (!broker.accept()) return;
        while (auto m = broker.next_event()) {
            rec.events.push_back(*m);
            if (on_event) on_event(broker, *m);
        }
    });
    if (beats) *beats = broker.beats;
    return r;
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace scantest
