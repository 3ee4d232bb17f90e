/*
 * Runs the loop that owns the registered sockets and calls their handlers, on top of the Net
 * reactor. Each iteration has two halves: before_poll() serves the listeners, asks the sockets
 * what they wait for, removes the ended ones and arms the reactor; after_poll() polls the woken
 * descriptors again, serves them in list order and calls the tick. While the loop runs, removal is
 * deferred: a negative pollEvents() or an exception from a handler marks the socket, and
 * before_poll() deletes it. Output waits in shared buffers until its descriptor is writable.
 */
#include "middleware/manager.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <iostream>
#include <stdexcept>

#include "middleware/texts.h"
#include "net/error.h"
#include "net/events.h"
#include "net/manager.h"

namespace mw {

// Reads the flags first and changes one bit, so the descriptor's other status flags are kept.
void setNonBlocking(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) throw std::runtime_error(text::kGetFlags);
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(fd, F_SETFL, wanted) < 0) throw std::runtime_error(text::kSetNonBlock);
}

Socket::~Socket() {
    if (fd >= 0) ::close(fd);
}

void OutputQueue::push(std::string bytes) {
    if (bytes.empty()) return;
    push(std::make_shared<const std::string>(std::move(bytes)));
}

// The buffer is shared and constant, so one frame can wait in many queues without being copied.
// Empty buffers are kept out, as they would take a place without adding to size_.
void OutputQueue::push(Buffer bytes) {
    if (!bytes || bytes->empty()) return;
    size_ += bytes->size();
    buffers_.push_back(std::move(bytes));
}

// Returns what writev returned. On an error or 0 the queue is unchanged, so the same bytes are
// offered again next time.
ssize_t OutputQueue::writeTo(int fd) {
    if (empty()) return 0;
    // As many buffers as one call takes: a console's batch of small events
    // goes out in one call (with 64 it took 64 events per iteration, which
    // held back a console that reads every event of many senders).
    constexpr std::size_t kMostBuffers = IOV_MAX;
    iovec parts[kMostBuffers];
    std::size_t count = 0;
    for (auto it = buffers_.begin(); it != buffers_.end() && count < kMostBuffers; ++it) {
        // Only the front buffer can be partly sent, so written_ applies to it alone.
        const std::size_t skip = count == 0 ? written_ : 0;
        parts[count].iov_base = const_cast<char*>((*it)->data() + skip);
        parts[count].iov_len = (*it)->size() - skip;
        ++count;
    }
    const ssize_t n = ::writev(fd, parts, static_cast<int>(count));
    if (n <= 0) return n;
    std::size_t left = static_cast<std::size_t>(n);
    size_ -= left;
    // Drops what was sent. With buffers of 5 and 10 bytes, written_ at 2 and n at 6, the first
    // buffer's remaining 3 bytes go and it is popped; the other 3 bytes become the new written_,
    // and size_ falls from 13 to 7.
    while (left > 0) {
        const std::size_t rest = buffers_.front()->size() - written_;
        if (left < rest) {
            written_ += left;
            break;
        }
        left -= rest;
        buffers_.pop_front();
        written_ = 0;
    }
    return n;
}

std::string OutputQueue::str() const {
    std::string out;
    out.reserve(size_);
    for (const Buffer& b : buffers_) out += *b;
    // The front buffer was copied whole, so the part of it already sent is cut off here.
    return out.substr(written_);
}

void OutputQueue::clear() {
    buffers_.clear();
    written_ = 0;
    size_ = 0;
}

void WriteSocket::onWritable() {
    if (output.empty()) return;
    if (output.writeTo(fd) < 0) {
        // These errors are temporary: the output stays queued for a later call. Any other error is
        // recorded in writeFailed, and nothing is thrown.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        writeFailed = true;
    }
}

// What the reactor watches for one registered socket. The reactor only tells
// which descriptors woke; the exact poll result is read again before the
// handlers run, so that they run in the broker's order.
struct Manager::Slot : Net::Fd {
    explicit Slot(int n, std::shared_ptr<Net::IHandler> h) : number(n), wake(std::move(h)) {}
    std::shared_ptr<Net::IHandler> handler() override { return wake; }
    void set_handler(std::shared_ptr<Net::IHandler> h) override { wake = std::move(h); }
    int read_timeout() override { return -1; }
    int write_timeout() override { return -1; }
    int fd() override { return number; }

    int number;
    bool woken = false;
    std::shared_ptr<Net::IHandler> wake;
};

// One object serves as the handler of every slot and as the callback around each poll. Its read
// and write handlers do no work beyond marking the slot as woken; the sockets are served later, in
// after_poll().
class Manager::Hooks : public Net::NullHandler,
                       public Net::Events::Callback,
                       public Net::Events::Callback1 {
public:
    explicit Hooks(Manager& m) : m_(m) {}

    void handle_read(std::weak_ptr<Net::Fd> fd) override { mark(fd); }
    void handle_write(std::weak_ptr<Net::Fd> fd) override { mark(fd); }
    // The timer exists only to bound the reactor's wait to about a second.
    bool handle_event(int, Net::Events::Arg) override { return true; }
    bool before_poll(int, Net::Events::Arg) override {
        m_.before_poll();
        return true;
    }
    bool after_poll(int, Net::Events::Arg) override {
        m_.after_poll();
        return true;
    }

private:
    static void mark(const std::weak_ptr<Net::Fd>& fd) {
        // The cast relies on the Manager giving the reactor no descriptors other than Slots. The
        // lock fails if the slot has been removed meanwhile.
        if (auto p = fd.lock()) static_cast<Slot*>(p.get())->woken = true;
    }
    Manager& m_;
};

namespace {
// A timer due at once and never again: the reactor does not wait this time.
struct NoWait : Net::Events::Callback {
    bool handle_event(int, Net::Events::Arg) override { return false; }
};
}  // namespace

Manager::Manager() : hooks_(std::make_shared<Hooks>(*this)) {}

Manager::~Manager() {
    // Deletes the sockets without their finishing work, unlike remove().
    for (auto& [fd, s] : sockets_) delete s;
}

Manager& Manager::instance() {
    // Allocated and not deleted, so the sockets it owns are not destroyed along with the static
    // objects at exit.
    static Manager* m = new Manager();
    return *m;
}

void Manager::register_socket(Socket* s, bool listener) {
    // Ownership passes on entry: if a check below throws, the socket is deleted here, and a caller
    // that passed a released pointer has nothing to clean up.
    std::unique_ptr<Socket> owned(s);
    if (s == nullptr || s->descriptor() < 0) throw std::runtime_error(text::kAddInvalid);
    const int fd = s->descriptor();
    if (sockets_.count(fd) != 0) throw std::runtime_error(text::kAddUsed);
    sockets_.emplace(fd, owned.release());
    slots_[fd] = std::make_shared<Slot>(fd, hooks_);
    (listener ? listeners_ : ordinary_).push_back(s);
}

void Manager::addListener(Socket* s) {
    register_socket(s, true);
}

void Manager::add(Socket* s) {
    register_socket(s, false);
}

// Takes the socket out of every table before finish() runs, because finishing may register a new
// socket, as SerialFileWriter's saver does for a waiting text. The deletion comes last and happens
// even if finish() throws.
void Manager::remove(int fd) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) throw std::runtime_error(text::kRemoveMissing);
    Socket* s = it->second;
    sockets_.erase(it);
    std::erase(listeners_, s);
    std::erase(ordinary_, s);
    auto slot = slots_.find(fd);
    if (slot != slots_.end()) {
        // The reactor exists only while run() is active; before and after it there is nothing to
        // tell.
        if (net_) net_->remove(slot->second);
        slots_.erase(slot);
    }
    try {
        s->finish();
    } catch (const std::exception& e) {
        report("finishing work", e.what());
    }
    delete s;
}

void Manager::report(const std::string& where, const char* what) {
    std::cerr << "middleware: " << where << ": " << what << std::endl;
}

// Sorts sockets by their answer: negative marks for removal, positive joins the poll list, and 0
// stays registered but unwatched this time. An exception counts as negative, so one failing socket
// does not stop the others.
void Manager::collect(const std::vector<Socket*>& from) {
    // A copy: pollEvents never registers, but stay safe if it did.
    const std::vector<Socket*> sockets = from;
    for (Socket* s : sockets) {
        const int key = s->descriptor();
        int wanted;
        try {
            wanted = s->pollEvents();
        } catch (const std::exception& e) {
            report("socket", e.what());
            wanted = -1;
        }
        if (wanted < 0) {
            // The registration key, not a descriptor the socket may have lost.
            for (auto& [fd, owner] : sockets_) {
                if (owner == s) removeSet_.insert(fd);
            }
        } else if (wanted > 0) {
            poll_list_.push_back(pollfd{key, static_cast<short>(wanted), 0});
        }
    }
}

void Manager::serve(int fd, short revents) {
    if (fd < 0) throw std::runtime_error(text::kCorruption + dumpState());
    auto it = sockets_.find(fd);
    // The list being served is a copy, so its socket may be gone or already doomed by the time its
    // turn comes.
    if (it == sockets_.end() || doomed_.count(fd) != 0 || revents == 0) return;
    Socket* s = it->second;
    try {
        // Input comes before the hang-up, so data a peer sent just before closing is still read.
        if (revents & POLLIN) s->onReadable();
        if (revents & (POLLERR | POLLNVAL)) s->onError();
        if (revents & POLLOUT) s->onWritable();
        if (revents & POLLHUP) s->onHangUp();
    } catch (const std::exception& e) {
        report("socket", e.what());
        // Only marked here; before_poll() removes it later, so no socket is deleted while its own
        // handler is running.
        doomed_.insert(fd);
    }
}

void Manager::before_poll() {
    poll_list_.clear();
    collect(listeners_);
    if (!poll_list_.empty()) {
        // A timeout of 0 makes this a check that does not wait; the sleeping is left to the
        // reactor.
        if (::poll(poll_list_.data(), poll_list_.size(), 0) < 0) {
            if (errno != EINTR) throw std::runtime_error(text::kPollErrors);
            // After an interrupted poll the results mean nothing, so no listener is served this
            // time.
            for (pollfd& p : poll_list_) p.revents = 0;
        }
        // A copy: handlers may register sockets, which never touches this list.
        const std::vector<pollfd> first = poll_list_;
        for (const pollfd& p : first) serve(p.fd, p.revents);
        for (pollfd& p : poll_list_) p.revents = 0;
    }
    // Appends to the listeners' entries. It has to follow their serving, so that a peer accepted
    // just now is watched in this same iteration.
    collect(ordinary_);

    // Merging the two sets makes sure that a socket marked in both is removed once.
    std::set<int> gone = removeSet_;
    gone.insert(doomed_.begin(), doomed_.end());
    removeSet_.clear();
    doomed_.clear();
    for (int fd : gone) {
        if (sockets_.count(fd) != 0) remove(fd);
    }

    // Only what this iteration's list holds is watched: an interest left from
    // an earlier iteration would wake the reactor for nothing.
    for (auto& [fd, slot] : slots_) {
        slot->woken = false;
        net_->remove(slot);
    }
    // Nothing left to wait for: the loop ends without sleeping.
    if (sockets_.empty()) net_->events().lock()->AddEvent(std::make_shared<NoWait>(), 0, 0);
    for (const pollfd& p : poll_list_) {
        if (p.fd < 0) continue;
        auto slot = slots_.find(p.fd);
        // A doomed socket may have joined the list in collect() and been removed since, so its
        // entry no longer has a slot.
        if (slot == slots_.end()) continue;
        int mask = 0;
        if (p.events & (POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND)) mask |= Net::POLL_READ;
        if (p.events & (POLLOUT | POLLWRNORM | POLLWRBAND)) mask |= Net::POLL_WRITE;
        // Hang-ups and errors wake a reader too.
        if (mask == 0) mask = Net::POLL_READ;
        net_->set_mask(slot->second, mask);
    }
}

// Polls the woken descriptors again without waiting, to get the exact event bits that the
// reactor's wake-up does not carry. The others are served with 0, which does nothing.
void Manager::after_poll() {
    std::vector<pollfd> ready;
    for (const pollfd& p : poll_list_) {
        auto slot = slots_.find(p.fd);
        if (p.fd >= 0 && slot != slots_.end() && slot->second->woken) {
            ready.push_back(pollfd{p.fd, p.events, 0});
        }
    }
    if (!ready.empty() && ::poll(ready.data(), ready.size(), 0) < 0) {
        if (errno != EINTR) throw std::runtime_error(text::kPollErrors);
        // Interrupted: nothing is served now, and what is ready shows up again in the next
        // iteration.
        ready.clear();
    }
    std::map<int, short> revents;
    for (const pollfd& p : ready) revents[p.fd] = p.revents;
    const std::vector<pollfd> list = poll_list_;
    for (const pollfd& p : list) {
        auto r = revents.find(p.fd);
        serve(p.fd, r == revents.end() ? 0 : r->second);
    }

    if (callback_ != nullptr) {
        try {
            callback_->tick();
        } catch (const std::exception& e) {
            report("tick", e.what());
        }
    }
    // Checked after the handlers and the tick, so a stop asked for by either ends the loop in this
    // iteration.
    if (stopped() || sockets_.empty()) net_->stop();
}

// Returns when the loop is stopped or no socket is left. Each way out resets net_, because
// remove() takes a set net_ for a running reactor.
void Manager::run() {
    if (stopped() || sockets_.empty()) return;
    net_ = std::make_shared<Net::Manager>();
    for (auto& [fd, slot] : slots_) slot->woken = false;
    std::shared_ptr<Net::Events> events = net_->events().lock();
    events->AddCallback(hooks_, 0);
    events->AddEvent(hooks_, 1, 0);
    try {
        net_->run();
    } catch (const Net::Error&) {
        net_.reset();
        throw std::runtime_error(text::kPollErrors);
    } catch (...) {
        net_.reset();
        throw;
    }
    net_.reset();
}

// Collects the descriptors first, since remove() erases from sockets_ and would upset the
// iteration over it. A socket whose completion throws is removed as well.
void Manager::complete_pending() {
    std::set<int> done;
    for (auto& [fd, s] : sockets_) {
        try {
            if (s->complete_on_exit()) done.insert(fd);
        } catch (const std::exception& e) {
            report("exit", e.what());
            done.insert(fd);
        }
    }
    for (int fd : done) remove(fd);
}

std::string Manager::dumpState() const {
    std::string out = "S[";
    for (Socket* s : listeners_) out += std::to_string(s->descriptor()) + "|";
    for (auto& [fd, s] : sockets_) out += std::to_string(s->descriptor()) + " ";
    out += "]\nI[";
    for (auto& [fd, s] : sockets_) out += std::to_string(fd) + " ";
    out += "]\nP[";
    for (const pollfd& p : poll_list_) out += std::to_string(p.fd) + " ";
    out += "]\n";
    return out;
}

}  // namespace mw
