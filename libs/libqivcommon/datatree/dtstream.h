// The data-tree stream format (magic 0xADAD, version 1) and its reader.
//
// A stream is a 10-byte header (magic, version, check interval N) followed
// by the root node record, written depth first; with N != 0 a CRC check word
// follows every N bytes (the first after N - 10 bytes of records) and, when
// bytes are left over, once more after the root record. The reader pulls
// bytes through one caller-supplied buffer, refilled by a read callback, and
// builds the tree with the operations of "datatree.h". It only reads.
//
// Streams come from outside the system: every length, count, type, check
// word and nesting depth is checked before use, and a malformed stream
// yields null after the partial tree is freed; it never reads outside the
// buffers it was given. Not thread-safe (the tree hooks are global).
#ifndef QIV_DATATREE_DTSTREAM_H
#define QIV_DATATREE_DTSTREAM_H

#include <cstdint>

#include "datatree/datatree.h"

// Fills `buffer` with up to `capacity` bytes and stores the count in *count;
// answers non-zero on success. A count of 0 with success ends the input.
using dt_read_callback = int (*)(void* buffer, uint32_t capacity, uint32_t* count, void* context);

// Context record handed to read callbacks that read from an open file or
// through a stage chain: the chain (or whatever the caller keeps there),
// then the byte source's own context (for LoadFromFileCallBack the open
// file, see "file_source.h").
struct dt_context_record {
    void* first;
    void* second;
};

struct dt_stream_descriptor {
    uint32_t version;      // written by the reader
    uint32_t reserved[3];  // zero
    dt_read_callback read;
    void* context;
};

// Deepest nesting of node records the reader accepts (first-child and
// sibling records both count); deeper streams are refused, not followed.
constexpr int kDTMaxRecordDepth = 256;

struct dt_stream_reader {
    uint8_t* buffer;
    uint32_t capacity;
    uint32_t filled;
    uint64_t total;  // bytes consumed, check words included
    uint32_t position;
    uint32_t crc;
    uint32_t since_check;
    uint32_t interval;  // 1020 until the header sets it
    int suspended;
    int refilled;
    dt_read_callback read;
    void* context;
    int depth;
};

// Loads one tree. Without a descriptor `buffer` holds the whole stream;
// with one it is working space refilled through the descriptor's callback.
// Answers the root, or null for a malformed stream, a failing callback or a
// null/empty buffer. *consumed (when given) receives the bytes the reader
// consumed, also on failure (then: how far it got); a null or empty buffer
// leaves it alone.
DTNode* load_data_tree(dt_stream_descriptor* descriptor, void* buffer, uint32_t size,
                       uint32_t* consumed);

// Read callback over an open file of "file_source.h": `context` points to a
// dt_context_record whose `second` is the open file. Without a buffer it
// reports 0 and succeeds.
int LoadFromFileCallBack(void* buffer, uint32_t capacity, uint32_t* count, void* context);

// The reflected CRC-32 register (polynomial 0xEDB88320) advanced over
// `count` bytes, without preset or final inversion.
uint32_t dt_crc_update(uint32_t count, const void* bytes, uint32_t reg);

// Reader steps (used by load_data_tree; exposed for tests and the stages).
void dt_reader_init(dt_stream_reader* state, void* buffer, uint32_t capacity, dt_read_callback read,
                    void* context);
uint32_t dt_reader_read(dt_stream_reader* state, void* destination, uint32_t count);
// The next byte (0-255) without consuming it, or -1 when the input ended.
int dt_reader_peek(dt_stream_reader* state);
// Reads the final check word when one is due; the total consumed, or 0.
uint64_t dt_reader_finish(dt_stream_reader* state);
// Reads one node record under `parent`; bytes consumed (never 0) or 0.
uint32_t dt_read_node(dt_stream_reader* state, DTNode* parent, DTNode** node);
int dt_read_value(dt_stream_reader* state, DTProperty* property);

#endif
