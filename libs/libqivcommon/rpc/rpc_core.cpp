// Registries, memory, signals, messages and watch sets of the service-call library.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "datatree/dtstream.h"
#include "rpc/rpc_internal.h"

namespace {

// Moves length-framed service messages over handles whose type selects a transport, and keeps the
// process-wide lists behind that: transports, poll mechanisms and name handlers. A call writes a
// packed header with its body and then reads a header-only acknowledgement carrying the server's
// pid; the receiver checks the header before it allocates a body. Transfers go through one loop
// that waits on the transport's poll table and then moves what it can. Watch sets use the same
// poll tables to run one-shot callbacks. rpc_init registers the built-in transports, so it has to
// come before handles are used.
volatile sig_atomic_t g_alloc_suspended = 0;
// Being sig_atomic_t, it can be stored from a signal handler while a loop elsewhere reads it. Once
// set it stays set until rpc_init clears it.
volatile sig_atomic_t g_stop = 0;
// Count of nested guards; the first one blocks the signals and the last one to leave unblocks
// them.
int g_guard_depth = 0;
uint32_t g_max_body = kRpcDefaultMaxBody;

time_t system_now() {
    return time(nullptr);
}
const RpcTimeSource kDefaultTime = {system_now, 120, 10};
RpcTimeSource g_time = kDefaultTime;

RpcTransportEntry* g_transports = nullptr;

// One wait mechanism with a reusable pair of sets. The sets are filled and cleared again within
// each pass of rpc_watch_run, so they are empty between passes. The type is that of the transport
// that first brought the mechanism in; later transports sharing the same table get no entry of
// their own.
struct PollEntry {
    const RpcPollOps* ops;
    int type;
    void* read_set;
    void* write_set;
    PollEntry* next;
};
PollEntry* g_polls = nullptr;

// Services and reply handlers share one list, told apart by kind, so the same name can have one
// entry of each. Only the fields of the entry's own kind are filled in; the others stay null.
struct HandlerEntry {
    int kind;  // 1 service, 0 reply
    uint32_t id;
    RpcServiceHandler service;
    RpcReplyHandler reply;
    void* reply_owner;
    HandlerEntry* prev;
    HandlerEntry* next;
};
HandlerEntry* g_handlers = nullptr;

uint32_t swap32(uint32_t v) {
    return __builtin_bswap32(v);
}

PollEntry* poll_entry_for(int type) {
    for (PollEntry* p = g_polls; p; p = p->next)
        if (p->type == type) return p;
    // A transport that shares another's mechanism has no entry under its own type. With only the
    // built-ins registered the list holds one entry, stored under the descriptor type, and pipes
    // and sockets reach it here.
    return g_polls;
}

HandlerEntry* find_handler(int kind, uint32_t id) {
    for (HandlerEntry* h = g_handlers; h; h = h->next)
        if (h->kind == kind && h->id == id) return h;
    return nullptr;
}

// Links a new entry at the head with its handler fields null; the caller fills them in. It does
// not look for duplicates, so find_handler has to be asked first.
HandlerEntry* add_handler(int kind, uint32_t id) {
    auto* h = static_cast<HandlerEntry*>(rpc_malloc(sizeof(HandlerEntry)));
    if (!h) return nullptr;
    *h = HandlerEntry{kind, id, nullptr, nullptr, nullptr, nullptr, g_handlers};
    if (g_handlers) g_handlers->prev = h;
    g_handlers = h;
    return h;
}

bool is_swapped(const RpcHandle* h) {
    return h->type == RPC_TRANSPORT_SWAPPED;
}

// Moves exactly n bytes or fails. Each round waits without a time limit for the handle to be ready
// and then moves as much as the transport takes, so a 100-byte read may finish as 60 and then 40.
// End of stream before n bytes counts as failure, and the bytes already moved are not reported.
int transfer_exact(RpcHandle* h, void* data, size_t n, bool reading) {
    RpcTransportEntry* t = rpc_find_transport(h->type);
    if (!t || !t->ops.poll) return RPC_SYSTEM;
    const RpcPollOps* poll = t->ops.poll;
    void* set = poll->new_set(reading ? RPC_SET_READ : RPC_SET_WRITE);
    if (!set) return RPC_SYSTEM;
    auto* p = static_cast<unsigned char*>(data);
    size_t done = 0;
    int result = RPC_OK;
    while (done < n) {
        // Adding appends to the set, so without this the handle would be listed once more on every
        // round.
        poll->clear_set(set);
        if (poll->add(set, h) != RPC_OK ||
            (reading ? poll->wait(set, nullptr, -1) : poll->wait(nullptr, set, -1)) <= 0) {
            result = RPC_SYSTEM;
            break;
        }
        ssize_t k =
            reading ? t->ops.read(h, p + done, n - done) : t->ops.write(h, p + done, n - done);
        // A zero from read means the peer closed its end; going round again would never complete
        // the transfer.
        if (k <= 0) {
            result = RPC_SYSTEM;
            break;
        }
        done += static_cast<size_t>(k);
    }
    poll->free_set(set);
    return result;
}

}  // namespace

// ---- names and header ----------------------------------------------------------

uint32_t rpc_hash_name(const char* name) {
    // Names are compared only by this checksum, so two names with the same value are one name to
    // the handler list.
    if (!name) return 0;
    return dt_crc_update(static_cast<uint32_t>(std::strlen(name)), name, 0);
}

// Writes five 32-bit words in the order kind, length, pid, service, method, 20 bytes in all. Words
// are in host byte order unless swapped is set: a length of 16, 0x00000010, then goes out as
// 0x10000000. rpc_header_unpack must keep the same order.
void rpc_header_pack(const RpcHeader& header, bool swapped, unsigned char out[kRpcHeaderSize]) {
    const uint32_t words[5] = {header.kind, header.length, header.pid, header.service,
                               header.method};
    for (int i = 0; i < 5; ++i) {
        uint32_t w = swapped ? swap32(words[i]) : words[i];
        // The byte buffer need not be aligned for uint32_t, so the word is copied and not stored
        // through a cast pointer.
        std::memcpy(out + 4 * i, &w, 4);
    }
}

RpcHeader rpc_header_unpack(const unsigned char in[kRpcHeaderSize], bool swapped) {
    uint32_t w[5];
    for (int i = 0; i < 5; ++i) {
        std::memcpy(&w[i], in + 4 * i, 4);
        if (swapped) w[i] = swap32(w[i]);
    }
    return RpcHeader{w[0], w[1], w[2], w[3], w[4]};
}

// ---- memory, signals, settings ------------------------------------------------

void* rpc_malloc(size_t size) {
    // A request for zero bytes asks for one, so a null result means failure or suspension and not
    // an empty block.
    return g_alloc_suspended ? nullptr : std::malloc(size ? size : 1);
}
void* rpc_realloc(void* block, size_t size) {
    // While suspended this returns null and leaves the old block as it was, so callers must keep
    // their old pointer until the call succeeds. Size zero is raised to one because realloc may
    // free the block for zero.
    return g_alloc_suspended ? nullptr : std::realloc(block, size ? size : 1);
}
void rpc_free(void* block) {
    // While allocation is suspended the block simply stays allocated; the heap is not touched at
    // all.
    if (!g_alloc_suspended) std::free(block);
}
void rpc_suspend_alloc() {
    g_alloc_suspended = 1;
}
void rpc_resume_alloc() {
    g_alloc_suspended = 0;
}

// Zero enters a guard, nonzero leaves one. With two nested guards the depth goes 1, 2, 1, 0: the
// mask changes only on the first and last step, so an inner scope cannot unblock the signals while
// an outer one still relies on them being blocked. Leaving at depth zero does nothing.
void rpc_signal_guard(int unblock) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGRTMIN + 3);
    sigaddset(&set, SIGRTMIN + 4);
    if (!unblock) {
        if (g_guard_depth++ == 0) sigprocmask(SIG_BLOCK, &set, nullptr);
    } else if (g_guard_depth > 0 && --g_guard_depth == 0) {
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
    }
}

// The worker lifts every guard it inherited (see rpc_worker.cpp).
void rpc_signal_guard_reset() {
    // Depth one makes the next call the outermost leave, whatever the depth was. From zero that
    // call would skip the unblocking, and from two or more it would only count down.
    g_guard_depth = 1;
    rpc_signal_guard(1);
}

void rpc_set_stop() {
    g_stop = 1;
}
bool rpc_stopped() {
    return g_stop != 0;
}

void rpc_set_max_body(uint32_t bytes) {
    g_max_body = bytes;
}
uint32_t rpc_max_body() {
    return g_max_body;
}

void rpc_set_time_source(const RpcTimeSource* source) {
    // The source is copied, so the caller's structure need not outlive this call. Null restores
    // the default.
    g_time = source ? *source : kDefaultTime;
}
const RpcTimeSource& rpc_time_source() {
    return g_time;
}

// ---- transports -----------------------------------------------------------------

RpcTransportEntry* rpc_find_transport(int type) {
    for (RpcTransportEntry* t = g_transports; t; t = t->next)
        if (t->type == type) return t;
    return nullptr;
}

const RpcTransportOps* rpc_transport_ops(int type) {
    RpcTransportEntry* t = rpc_find_transport(type);
    return t ? &t->ops : nullptr;
}

const RpcPollOps* rpc_poll_for(int type) {
    PollEntry* p = poll_entry_for(type);
    return p ? p->ops : nullptr;
}

// Adds a transport at the head of the list. The table is copied, but its poll pointer is kept and
// must stay valid. A type can be registered once; a second try gives RPC_TYPE_TAKEN.
int rpc_register_transport(int type, const RpcTransportOps* ops) {
    if (!ops) return RPC_UNSUPPORTED;
    RpcGuard guard;
    if (rpc_find_transport(type)) return RPC_TYPE_TAKEN;
    RpcTransportOps copy = *ops;
    // Other types need an earlier transport to borrow from and must bring their own create,
    // connect, listen, close and destroy. A missing accept is not borrowed and stays null.
    if (type != RPC_TRANSPORT_FD) {
        if (!g_transports || !copy.create || !copy.connect || !copy.listen || !copy.close ||
            !copy.destroy)
            return RPC_UNSUPPORTED;
        // The lender is the most recently registered transport, whose gaps were already filled
        // when it was added. Sockets registered after pipes thus get from the pipe entry the read
        // and write that pipes took from the descriptor transport.
        const RpcTransportOps& last = g_transports->ops;
        if (!copy.read) copy.read = last.read;
        if (!copy.write) copy.write = last.write;
        if (!copy.set_blocking) copy.set_blocking = last.set_blocking;
        if (!copy.poll) copy.poll = last.poll;
        if (!copy.copy_args) copy.copy_args = last.copy_args;
        if (!copy.free_args) copy.free_args = last.free_args;
    }
    auto* t = static_cast<RpcTransportEntry*>(rpc_malloc(sizeof(RpcTransportEntry)));
    if (!t) return RPC_SYSTEM;
    bool swapped = type == RPC_TRANSPORT_SWAPPED;
    *t = RpcTransportEntry{type, copy, swapped ? &kRpcSwappedEncoder : &kRpcEncoder,
                           swapped ? &kRpcSwappedDecoder : &kRpcDecoder, g_transports};
    g_transports = t;
    if (copy.poll) {
        bool known = false;
        // Mechanisms are told apart by table address, so transports with the same table share one
        // entry and its sets.
        for (PollEntry* p = g_polls; p; p = p->next) known = known || p->ops == copy.poll;
        if (!known) {
            auto* p = static_cast<PollEntry*>(rpc_malloc(sizeof(PollEntry)));
            void* r = p ? copy.poll->new_set(RPC_SET_READ) : nullptr;
            void* w = r ? copy.poll->new_set(RPC_SET_WRITE) : nullptr;
            // Each step runs only if the one before succeeded, so a null w covers a failure of any
            // of the three allocations.
            if (!w) {
                if (r) copy.poll->free_set(r);
                rpc_free(p);
                return RPC_SYSTEM;
            }
            *p = PollEntry{copy.poll, type, r, w, g_polls};
            g_polls = p;
        }
    }
    return RPC_OK;
}

// Can be run again: it drops the transports, clears the suspend and stop flags and empties the
// pending requests. Handlers and poll entries are kept, and registration finds the existing poll
// entry again by its table address.
int rpc_init() {
    {
        RpcGuard guard;
        while (g_transports) {
            RpcTransportEntry* next = g_transports->next;
            rpc_free(g_transports);
            g_transports = next;
        }
        g_alloc_suspended = 0;
        g_stop = 0;
    }
    rpc_pending_reset();
    // The order matters: the descriptor transport supplies the read, write, blocking and poll
    // operations that the next two leave null, and registering them on an empty list fails.
    int r = rpc_register_transport(RPC_TRANSPORT_FD, &kRpcFdTransport);
    if (r == RPC_OK) r = rpc_register_transport(RPC_TRANSPORT_PIPE, &kRpcPipeTransport);
    if (r == RPC_OK) r = rpc_register_transport(RPC_TRANSPORT_UNIX, &kRpcUnixTransport);
    return r;
}

int rpc_read_exact(RpcHandle* h, void* buffer, size_t size) {
    return transfer_exact(h, buffer, size, true);
}
int rpc_write_exact(RpcHandle* h, const void* data, size_t size) {
    return transfer_exact(h, const_cast<void*>(data), size, false);
}

// Looks up the destroy operation by type; a null handle or an unregistered type is left untouched.
void rpc_handle_destroy(RpcHandle* h) {
    if (!h) return;
    RpcTransportEntry* t = rpc_find_transport(h->type);
    if (t) t->ops.destroy(h);
}

// ---- messages -------------------------------------------------------------------

int rpc_send(RpcHandle* h, uint32_t service, uint32_t method, const RpcBuffer* buffer) {
    if (buffer && (buffer->failed || (buffer->offset && !buffer->data))) return RPC_SYSTEM;
    uint32_t length = buffer ? buffer->offset : 0;
    unsigned char header[kRpcHeaderSize];
    rpc_header_pack(RpcHeader{1, length, 0, service, method}, is_swapped(h), header);
    // A short message goes out in one write: the peer is woken once and
    // finds the body behind the header, instead of waiting for it again.
    constexpr size_t kOneWrite = 2048;
    // The five header words take 20 bytes; with kRpcHeaderSize at that value, a body of up to 2028
    // bytes fits here and a body of 2029 takes the two writes below.
    if (length != 0 && length <= kOneWrite - sizeof header) {
        unsigned char message[kOneWrite];
        memcpy(message, header, sizeof header);
        memcpy(message + sizeof header, buffer->data, length);
        return rpc_write_exact(h, message, sizeof header + length) == RPC_OK ? RPC_OK : RPC_SYSTEM;
    }
    if (rpc_write_exact(h, header, sizeof header) != RPC_OK) return RPC_SYSTEM;
    if (length && rpc_write_exact(h, buffer->data, length) != RPC_OK) return RPC_SYSTEM;
    return RPC_OK;
}

// On entry *service is the service expected and *method the method expected, with zero accepting
// any method; on success both hold the values received. The caller owns *out, which is null on
// every failure. On a service, method or kind mismatch only the header has been consumed and the
// body is still unread.
int rpc_receive(RpcHandle* h, uint32_t* service, uint32_t* method, RpcBuffer** out) {
    *out = nullptr;
    unsigned char bytes[kRpcHeaderSize];
    if (rpc_read_exact(h, bytes, sizeof bytes) != RPC_OK) return RPC_SYSTEM;
    RpcHeader header = rpc_header_unpack(bytes, is_swapped(h));
    if (header.service != *service) return RPC_OTHER_SERVICE;
    if (*method != 0 && header.method != *method) return RPC_OTHER_METHOD;
    if (header.kind != 1) return RPC_BAD_KIND;
    RpcBuffer* buffer = rpc_buffer_new();
    if (!buffer) return RPC_SYSTEM;
    if (header.length != 0) {
        // The length comes from the peer: refuse what no method sends
        // before allocating anything for it.
        if (header.length > g_max_body) {
            rpc_buffer_free(buffer);
            return RPC_SYSTEM;
        }
        // Widened first because a length of 0xFFFFFFFF plus one would wrap to zero in 32 bits.
        uint64_t allocation = uint64_t{header.length} + 1;
        buffer->data = static_cast<unsigned char*>(rpc_malloc(allocation));
        if (!buffer->data) {
            rpc_buffer_free(buffer);
            return RPC_SYSTEM;
        }
        // The extra byte ends the body with a zero for text readers; size below does not count it.
        buffer->data[header.length] = 0;
        if (rpc_read_exact(h, buffer->data, header.length) != RPC_OK) {
            rpc_buffer_free(buffer);
            return RPC_SYSTEM;
        }
        buffer->size = header.length;
    }
    *service = header.service;
    *method = header.method;
    *out = buffer;
    return RPC_OK;
}

// Receives a request and at once answers with a header-only message holding this process's pid,
// which is what rpc_call waits for. The acknowledgement says that the request arrived, not that it
// was carried out.
int rpc_receive_request(RpcHandle* h, uint32_t* service, uint32_t* method, RpcBuffer** out) {
    int r = rpc_receive(h, service, method, out);
    if (r != RPC_OK) return r;
    unsigned char ack[kRpcHeaderSize];
    rpc_header_pack(RpcHeader{1, 0, static_cast<uint32_t>(getpid()), *service, *method},
                    is_swapped(h), ack);
    r = rpc_write_exact(h, ack, sizeof ack);
    if (r != RPC_OK) {
        // Without the acknowledgement the request is not handed on, so the buffer is released here
        // and the caller has nothing to free.
        rpc_buffer_free(*out);
        *out = nullptr;
    }
    return r;
}

// Sends the request and blocks until the acknowledgement arrives. The peer must therefore take it
// with rpc_receive_request; plain rpc_receive sends none. The reply itself is still to be read
// after this returns.
int rpc_call(RpcHandle* h, uint32_t service, uint32_t method, const RpcBuffer* request,
             pid_t* server_pid) {
    int r = rpc_send(h, service, method, request);
    if (r != RPC_OK) return r;
    unsigned char ack[kRpcHeaderSize];
    r = rpc_read_exact(h, ack, sizeof ack);
    if (r != RPC_OK) return r;
    if (server_pid) *server_pid = static_cast<pid_t>(rpc_header_unpack(ack, is_swapped(h)).pid);
    return RPC_OK;
}

const RpcEncoder* rpc_encoder(const RpcHandle* h) {
    RpcTransportEntry* t = h ? rpc_find_transport(h->type) : nullptr;
    return t ? t->encoder : nullptr;
}

const RpcDecoder* rpc_decoder(const RpcHandle* h) {
    RpcTransportEntry* t = h ? rpc_find_transport(h->type) : nullptr;
    return t ? t->decoder : nullptr;
}

// ---- handlers -------------------------------------------------------------------

int rpc_register_service(const char* name, RpcServiceHandler handler) {
    RpcGuard guard;
    uint32_t id = rpc_hash_name(name);
    // Even the same handler under the same name is refused; rpc_unregister has to come first.
    if (find_handler(1, id)) return RPC_ALREADY;
    HandlerEntry* h = add_handler(1, id);
    if (!h) return RPC_SYSTEM;
    h->service = handler;
    return RPC_OK;
}

// A null handler only reserves the name, and a later call can fill it in. Once a handler is set,
// repeating it updates the owner, a different one gives RPC_ALREADY, and null changes nothing.
int rpc_register_reply_handler(const char* name, RpcReplyHandler handler, void* owner) {
    RpcGuard guard;
    uint32_t id = rpc_hash_name(name);
    HandlerEntry* h = find_handler(0, id);
    if (h) {
        if (handler && h->reply && h->reply != handler) return RPC_ALREADY;
        if (handler) {
            h->reply = handler;
            h->reply_owner = owner;
        }
        return RPC_OK;
    }
    h = add_handler(0, id);
    if (!h) return RPC_SYSTEM;
    h->reply = handler;
    h->reply_owner = handler ? owner : nullptr;
    return RPC_OK;
}

void rpc_unregister(const char* name) {
    RpcGuard guard;
    uint32_t id = rpc_hash_name(name);
    for (HandlerEntry* h = g_handlers; h;) {
        HandlerEntry* next = h->next;
        // No stop at the first match: a name may have both a service and a reply entry, and both
        // go.
        if (h->id == id) {
            if (h->prev)
                h->prev->next = h->next;
            else
                g_handlers = h->next;
            if (h->next) h->next->prev = h->prev;
            rpc_free(h);
        }
        h = next;
    }
}

RpcServiceHandler rpc_find_service(uint32_t service) {
    HandlerEntry* h = find_handler(1, service);
    return h ? h->service : nullptr;
}

// Null means either that the name is unknown or that it was reserved without a handler.
RpcReplyHandler rpc_find_reply_handler(uint32_t service) {
    HandlerEntry* h = find_handler(0, service);
    return h ? h->reply : nullptr;
}

void* rpc_find_reply_owner(uint32_t service) {
    HandlerEntry* h = find_handler(0, service);
    return h ? h->reply_owner : nullptr;
}

// ---- watch sets -----------------------------------------------------------------

struct RpcWatch {
    int kind;
    // Copied from the handle when the watch is added; together with kind they identify a
    // duplicate.
    int read_fd;
    int write_fd;
    RpcHandle* handle;
    RpcWatchCallback callback;
    void* data;
    // Set while the watch is ready in the current pass; a watch still marked after the callbacks
    // is taken off the list.
    int fired;
    RpcWatch* next;
};

RpcWatchSet* rpc_watch_set_new() {
    auto* s = static_cast<RpcWatchSet*>(rpc_malloc(sizeof(RpcWatchSet)));
    if (s) *s = RpcWatchSet{nullptr, nullptr, 0};
    return s;
}

void rpc_watch_set_free(RpcWatchSet* s) {
    if (!s) return;
    // Active and retired watches are separate allocations on two lists, so both are walked. The
    // handles belong to the caller and are not touched.
    for (RpcWatch* lists[2] = {s->active, s->retired}; RpcWatch * w : lists) {
        while (w) {
            RpcWatch* next = w->next;
            rpc_free(w);
            w = next;
        }
    }
    rpc_free(s);
}

// Adds a one-shot watch: it is dropped after its callback unless the callback adds it again. The
// handle must stay valid while the watch is active, because each pass reads it. If an equal watch
// is still waiting, the call succeeds and the first callback and data stay in force.
int rpc_watch_add(RpcWatchSet* s, RpcHandle* h, int kind, RpcWatchCallback callback, void* data) {
    if (!s || !h) return RPC_SYSTEM;
    for (RpcWatch* w = s->active; w; w = w->next) {
        if (w->kind == kind && w->read_fd == h->read_fd && w->write_fd == h->write_fd) {
            if (w->fired) {
                // Its callback is running: revive it for the next pass.
                *w = RpcWatch{kind, h->read_fd, h->write_fd, h, callback, data, 0, w->next};
            }
            return RPC_OK;
        }
    }
    // A retired node is reused first, which spares an allocation when callbacks keep adding
    // watches again.
    RpcWatch* w = s->retired;
    if (w) {
        s->retired = w->next;
        --s->retired_count;
    } else {
        w = static_cast<RpcWatch*>(rpc_malloc(sizeof(RpcWatch)));
        if (!w) return RPC_SYSTEM;
    }
    *w = RpcWatch{kind, h->read_fd, h->write_fd, h, callback, data, 0, s->active};
    s->active = w;
    return RPC_OK;
}

// Runs one pass over the poll mechanisms, each waiting up to timeout_ms by itself. Returns the
// result of the last mechanism that had something to watch, 0 if none had, and -1 for a null set
// or once stop is set.
int rpc_watch_run(RpcWatchSet* s, int timeout_ms) {
    if (!s) return -1;
    // Decided once per pass. With 99 retired nodes at the start, all that fire now are kept, even
    // if the count passes 100; with 100 at the start they are freed.
    bool keep_retired = s->retired_count <= 99;
    int result = 0;
    for (PollEntry* p = g_polls; p; p = p->next) {
        const RpcPollOps* ops = p->ops;
        for (RpcWatch* w = s->active; w; w = w->next) {
            if (poll_entry_for(w->handle->type) != p) continue;
            ops->add(w->kind == RPC_SET_READ ? p->read_set : p->write_set, w->handle);
        }
        // With nothing to watch, waiting would only sleep out the timeout, or forever if it is
        // negative.
        if (ops->is_empty(p->read_set) && ops->is_empty(p->write_set)) continue;
        int n = ops->wait(p->read_set, p->write_set, timeout_ms);
        result = n;
        if (rpc_stopped()) {
            ops->clear_set(p->read_set);
            ops->clear_set(p->write_set);
            return -1;
        }
        if (n > 0) {
            // Decide every readiness before any callback runs: callbacks may
            // close and destroy handles.
            RpcWatch* first = s->active;
            for (RpcWatch* w = first; w; w = w->next) {
                w->fired =
                    poll_entry_for(w->handle->type) == p &&
                    ops->test(w->kind == RPC_SET_READ ? p->read_set : p->write_set, w->handle);
            }
            // Watches added by callbacks go in front of first, so this walk does not reach them;
            // their fired is 0, so the removal below keeps them.
            for (RpcWatch* w = first; w; w = w->next)
                if (w->fired) w->callback(w->handle, w->data);
            // Walks by link pointer so that removing the head needs no special case. It starts at
            // the current head, which callbacks may have moved.
            for (RpcWatch** link = &s->active; *link;) {
                RpcWatch* w = *link;
                if (!w->fired) {
                    link = &w->next;
                    continue;
                }
                *link = w->next;
                if (keep_retired) {
                    w->next = s->retired;
                    s->retired = w;
                    ++s->retired_count;
                } else {
                    rpc_free(w);
                }
            }
        }
        // The sets outlive this call, so entries left here would be polled again next time,
        // perhaps for closed descriptors.
        ops->clear_set(p->read_set);
        ops->clear_set(p->write_set);
    }
    return result;
}
