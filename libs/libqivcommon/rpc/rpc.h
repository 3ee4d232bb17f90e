// Service-call library: calls between the processes of the monitor daemon.
//
// A caller sends a request (20-byte header, then a body of packed fields)
// naming a service and a method by their name ids; the serving process
// acknowledges it with its process id, runs the method and sends a reply of
// the same shape. This header holds the base: name ids, the header, the
// marshalling buffer and its codecs, the transports (0 plain descriptors,
// 1 pipe pairs, 2 UNIX stream sockets) registered by type number, sending,
// receiving and calling, the handler registry, one-shot watch sets, the
// allocation wrappers, the signal guard and the stop flag. "rpc_context.h"
// adds the calling side, "rpc_worker.h" the serving side.
//
// Procedural: every function answers a result code (RPC_* below) or a
// pointer and never throws. Single-threaded; process-wide lists are changed
// with SIGRTMIN+3 and SIGRTMIN+4 blocked (rpc_signal_guard), because those
// two signals stop and interrupt worker processes. Signal handlers may call
// rpc_set_stop, rpc_suspend_alloc and rpc_resume_alloc only.
#ifndef QIV_RPC_RPC_H
#define QIV_RPC_RPC_H

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>

// Result codes.
enum : int {
    RPC_OK = 0,
    RPC_NO_CONTEXT = 1,      // the client has no bound context
    RPC_NOT_FOUND = 2,       // no pending request; connection not held by the context
    RPC_NOT_AVAILABLE = 3,   // handle not new; no connection can be had
    RPC_NOT_LISTENING = 4,   // accept on a handle that is not listening
    RPC_BAD_TYPE = 5,        // unknown transport type, or type 0 for an endpoint
    RPC_TYPE_TAKEN = 6,      // transport type already registered
    RPC_UNSUPPORTED = 7,     // operation not supported; registration lacks an operation
    RPC_ALREADY = 8,         // already registered, bound or started
    RPC_HAS_ENDPOINT = 9,    // the context already has an endpoint of that type
    RPC_OTHER_SERVICE = 10,  // the message belongs to another service
    RPC_OTHER_METHOD = 11,   // the message belongs to another method; unknown method
    RPC_BAD_KIND = 13,       // the header's kind is not 1
    RPC_SYSTEM = 14,         // system failure, end of data, too large a body
};

// Transport type numbers. Type 3 exchanges headers byte-swapped; none of the
// built-in transports has it.
enum : int {
    RPC_TRANSPORT_FD = 0,
    RPC_TRANSPORT_PIPE = 1,
    RPC_TRANSPORT_UNIX = 2,
    RPC_TRANSPORT_SWAPPED = 3,
};

constexpr size_t kRpcHeaderSize = 20;
constexpr uint32_t kRpcDefaultMaxBody = 1u << 20;

// The 20-byte wire header: five 32-bit words in host order at offsets 0, 4,
// 8, 12, 16.
struct RpcHeader {
    uint32_t kind;     // always 1
    uint32_t length;   // body bytes after the header
    uint32_t pid;      // serving process id in an acknowledgement, else 0
    uint32_t service;  // name id of the service
    uint32_t method;   // name id of the method
};

// Header to and from its wire bytes; `swapped` reverses every word's bytes.
void rpc_header_pack(const RpcHeader& header, bool swapped, unsigned char out[kRpcHeaderSize]);
RpcHeader rpc_header_unpack(const unsigned char in[kRpcHeaderSize], bool swapped);

// Name id of a service or method: the reflected CRC-32 (0xEDB88320) of the
// name's bytes, preset 0, no final inversion. "abc" → 0xCA6598D0, "" → 0.
// Its table is built during static initialisation: do not call it from the
// initialiser of another static.
uint32_t rpc_hash_name(const char* name);

// ---- Memory ---------------------------------------------------------------
// The system allocator, unless allocation is suspended (inside a signal
// handler): then rpc_malloc/rpc_realloc answer null and rpc_free does nothing.
void* rpc_malloc(size_t size);
void* rpc_realloc(void* block, size_t size);
void rpc_free(void* block);
void rpc_suspend_alloc();
void rpc_resume_alloc();

// ---- Signals and stop -----------------------------------------------------
// 0 blocks SIGRTMIN+3 and SIGRTMIN+4, 1 lifts the block. Nested blocks are
// counted: the signals are unblocked when the outermost guard is lifted.
void rpc_signal_guard(int unblock);
// Sets the stop flag: reads, writes, waits and serving loops give up at
// their next check. Safe in a signal handler.
void rpc_set_stop();
bool rpc_stopped();

// ---- Settings and time ----------------------------------------------------
// Largest body rpc_receive accepts (RPC_SYSTEM above it); default 1 MiB.
void rpc_set_max_body(uint32_t bytes);
uint32_t rpc_max_body();

// Where the library takes its time from: the clock of connection stamps and
// the two limits (per wait of a stop; idle socket connections). Tests pass a
// shortened one; null restores the default (time(), 120 s, 10 s).
struct RpcTimeSource {
    time_t (*now)();
    unsigned stop_limit_seconds;
    unsigned idle_limit_seconds;
};
void rpc_set_time_source(const RpcTimeSource* source);
const RpcTimeSource& rpc_time_source();

// ---- Buffers and codecs ---------------------------------------------------
// Writing: size is the capacity, offset the bytes written. Reading: size is
// the readable bytes, offset the read position. A put that cannot grow the
// buffer sets `failed`, drops the data and makes every later put a no-op.
struct RpcBuffer {
    unsigned char* data;
    uint32_t size;
    uint32_t offset;
    int failed;
};

// A zeroed buffer from rpc_malloc (null when memory is short).
RpcBuffer* rpc_buffer_new();
// Frees the data and the record; null is ignored.
void rpc_buffer_free(RpcBuffer* buffer);
// Rewinds a written buffer for reading its fields back.
void rpc_buffer_rewind(RpcBuffer* buffer);

// The five codecs, in wire order: 32-bit words, 16-bit words, 64-bit words,
// raw bytes, strings. Puts append (counts in words or bytes); a string is its
// bytes and a zero byte, null written as "". Gets answer 1, or 0 when the
// field does not fit (destination untouched); a get from a null buffer
// zero-fills and succeeds. A string get yields null for "" and for a string
// without terminator inside the buffer, else an rpc_malloc copy.
struct RpcEncoder {
    void (*put32)(RpcBuffer* buffer, const uint32_t* words, uint32_t count);
    void (*put16)(RpcBuffer* buffer, const uint16_t* words, uint32_t count);
    void (*put64)(RpcBuffer* buffer, const uint64_t* words, uint32_t count);
    void (*put_bytes)(RpcBuffer* buffer, const void* bytes, uint32_t count);
    void (*put_string)(RpcBuffer* buffer, const char* text);
};
struct RpcDecoder {
    int (*get32)(RpcBuffer* buffer, uint32_t* words, uint32_t count);
    int (*get16)(RpcBuffer* buffer, uint16_t* words, uint32_t count);
    int (*get64)(RpcBuffer* buffer, uint64_t* words, uint32_t count);
    int (*get_bytes)(RpcBuffer* buffer, void* bytes, uint32_t count);
    int (*get_string)(RpcBuffer* buffer, char** text);
};

// ---- Handles and transports -----------------------------------------------
enum : int {
    RPC_STATE_NEW = 0,
    RPC_STATE_CONNECTED = 1,
    RPC_STATE_LISTENING = 2,
    RPC_STATE_ACCEPTED = 3
};

struct RpcHandle {
    int type;
    int state;
    int read_fd;   // -1 while closed
    int write_fd;  // -1 while closed
    void* data;    // the transport's own
};

enum : int { RPC_SET_READ = 0, RPC_SET_WRITE = 1 };

// A wait mechanism. Sets are opaque; `wait` takes a time-out in
// milliseconds (-1: no limit) and answers the ready count, 0 on time-out,
// -1 on failure or stop.
struct RpcPollOps {
    int (*wait)(void* read_set, void* write_set, int timeout_ms);
    void* (*new_set)(int kind);
    void (*free_set)(void* set);
    void (*clear_set)(void* set);
    int (*add)(void* set, const RpcHandle* handle);
    int (*test)(void* set, const RpcHandle* handle);
    int (*is_empty)(void* set);
};

// The operations of one transport type. `accept` answers 0 with a null
// handle when it refused a peer (nothing to serve; the listener stays).
struct RpcTransportOps {
    void* (*copy_args)(va_list args);
    void (*free_args)(void* args);
    int (*create)(RpcHandle** handle, void* args);
    int (*connect)(RpcHandle* handle);
    int (*listen)(RpcHandle* handle);
    int (*accept)(RpcHandle* listener, RpcHandle** accepted);
    int (*close)(RpcHandle* handle);
    void (*destroy)(RpcHandle* handle);
    ssize_t (*read)(RpcHandle* handle, void* buffer, size_t size);
    ssize_t (*write)(RpcHandle* handle, const void* data, size_t size);
    int (*set_blocking)(RpcHandle* handle, int blocking);
    const RpcPollOps* poll;
};

// Argument block of a type 2 endpoint: the socket path and the user id whose
// connections the serving side accepts (default: its own effective uid).
struct RpcSocketArgs {
    char* path;
    uid_t peer_uid;
};

// Empties the transport registry and the pending requests, resets the
// sequence counter, the suspension and the stop flag, and registers types 0,
// 1 and 2. Handlers, contexts and wait mechanisms are kept.
int rpc_init();
// 0; 6 taken; 7 missing create/connect/listen/close/destroy or empty
// registry (types other than 0); 14. Missing read, write, blocking mode,
// wait mechanism and argument operations come from the last registered.
int rpc_register_transport(int type, const RpcTransportOps* ops);
// The operations of a registered type, or null.
const RpcTransportOps* rpc_transport_ops(int type);
// The built-in wait mechanism (poll; no descriptor limit).
const RpcPollOps* rpc_poll_ops();

// Exact transfer through the handle's transport; 0, or 14 on failure, end
// of data or stop.
int rpc_read_exact(RpcHandle* handle, void* buffer, size_t size);
int rpc_write_exact(RpcHandle* handle, const void* data, size_t size);
// Closes (when open) and frees a handle through its transport.
void rpc_handle_destroy(RpcHandle* handle);

// ---- Messages -------------------------------------------------------------
// 0, or 14 (failed buffer, write failure). A null buffer sends no body.
int rpc_send(RpcHandle* handle, uint32_t service, uint32_t method, const RpcBuffer* buffer);
// Reads one message: 0, 10 other service, 11 other method (*method 0 takes
// any), 13 bad kind, 14 read failure or a body above rpc_max_body(). On
// success *buffer is a new readable buffer (data null for an empty body)
// and the ids are stored back. After a failure the connection is unusable.
int rpc_receive(RpcHandle* handle, uint32_t* service, uint32_t* method, RpcBuffer** buffer);
// rpc_receive, then the acknowledgement carrying this process's id.
int rpc_receive_request(RpcHandle* handle, uint32_t* service, uint32_t* method, RpcBuffer** buffer);
// Sends the request and reads the acknowledgement; *server_pid receives the
// serving process id. 0 or the send or read failure.
int rpc_call(RpcHandle* handle, uint32_t service, uint32_t method, const RpcBuffer* request,
             pid_t* server_pid);
// Codec tables of the handle's transport type; null when it is unknown.
const RpcEncoder* rpc_encoder(const RpcHandle* handle);
const RpcDecoder* rpc_decoder(const RpcHandle* handle);

// ---- Handlers -------------------------------------------------------------
// What a service handler answers when it does not know the method: the
// library then closes the connection after the acknowledgement, so the
// caller's wait for the reply ends with 14.
constexpr int RPC_UNKNOWN_METHOD = RPC_OTHER_METHOD;

// Runs a method and sends its reply itself; 0, or RPC_UNKNOWN_METHOD.
using RpcServiceHandler = int (*)(RpcHandle* handle, uint32_t method, RpcBuffer* request);
// Receives an asynchronous reply (null when none could be read) and then
// releases or drops the connection.
using RpcReplyHandler = void (*)(RpcHandle* handle, uint32_t method, RpcBuffer* request,
                                 RpcBuffer* reply);

int rpc_register_service(const char* name, RpcServiceHandler handler);
// `owner` is the object the handler serves (the asynchronous client that
// registered it); the handler finds it with rpc_find_reply_owner. A null
// handler only makes sure the service has an entry.
int rpc_register_reply_handler(const char* name, RpcReplyHandler handler, void* owner = nullptr);
void rpc_unregister(const char* name);
RpcServiceHandler rpc_find_service(uint32_t service);
RpcReplyHandler rpc_find_reply_handler(uint32_t service);
void* rpc_find_reply_owner(uint32_t service);

// ---- Waiting --------------------------------------------------------------
// The built-in wait: ready count, 0 on time-out, -1 on failure or stop.
int rpc_wait(void* read_set, void* write_set, int timeout_ms);

using RpcWatchCallback = void (*)(RpcHandle* handle, void* data);
struct RpcWatch;
struct RpcWatchSet {
    RpcWatch* active;
    RpcWatch* retired;
    unsigned retired_count;
};
RpcWatchSet* rpc_watch_set_new();
void rpc_watch_set_free(RpcWatchSet* set);
// One-shot registration for readability (kind 0) or writability (1); 0 or 14.
int rpc_watch_add(RpcWatchSet* set, RpcHandle* handle, int kind, RpcWatchCallback callback,
                  void* data);
// One pass: waits (timeout_ms, -1 no limit), runs the callbacks of ready
// registrations and retires them. The wait's result (-1 on failure or stop).
int rpc_watch_run(RpcWatchSet* set, int timeout_ms);

#endif
