// "VRsw" container files and the stage chain that reads layered streams.
//
// A container starts with the magic "VRsw", a u16 header length and that
// many bytes of header text. Inside, a stream may be wrapped in stages, each
// announced by a stage header ("VRsw", u16 stage id, the stage's
// parameters): a CRC checker (CRC-framed blocks), an encrypter (a 16-bit
// keystream) and a packer (an LZ bitstream). The stage header with id 0 (or
// 3) ends the layering; the bytes after it are the data-tree stream.
//
// load_data_tree_file() reads a container whose stream is not wrapped (the
// bases file "ovu.vnd"). Layered streams are read through a chain: register
// the stages on a manager, build a chain over a byte source with
// sw_build_reader_chain(), and give its head read function to
// load_data_tree() ("dtstream.h") with a dt_context_record {chain, source
// context}. Every stage checks what it reads; a bad stream fails the load.
//
// Memory: container headers and the working buffer come from the stream
// hooks (dt_init()); managers and stages from the stage hooks
// (sw_set_allocator()). Without them the operations fail. Procedural, never
// throws; one thread at a time.
#ifndef QIV_DATATREE_CONTAINER_H
#define QIV_DATATREE_CONTAINER_H

#include <cstdint>

#include "datatree/datatree.h"
#include "datatree/dtstream.h"
#include "datatree/file_source.h"

constexpr uint16_t SW_RAWDATA_ID = 0;
constexpr uint16_t SW_PACKER_ID = 1;
constexpr uint16_t SW_CRCCHECKER_ID = 2;
constexpr uint16_t SW_ENCRYPTER_ID = 4;

// Most stages one chain may activate; a stream announcing more is refused.
constexpr int kSWMaxActiveStages = 8;
// Working buffer of the file loaders: the file size, capped at this.
constexpr uint32_t kDTFileBufferCap = 16384;

struct dt_container_header {
    uint32_t magic;          // "VRsw" as read
    uint16_t version;        // 1, set by the reader
    uint16_t header_length;  // bytes of header text
};

// ---- Container files ---------------------------------------------------------

// Loads the data tree of a container file: container header, the 6-byte
// stage header (not examined), then the stream. When *tree holds a tree the
// loaded root becomes the last child of that tree's root; otherwise *tree
// receives it. 1 on success, 0 on any failure (nothing is attached then).
int load_data_tree_file(const char* path, DTNode** tree);
// As above with the caller's read callback; `context` (may be null) gets the
// open file as its `second` word before the callback is used. `skip` reads
// the stage header after the container header.
int load_data_tree_file_cb(const char* path, DTNode** tree, dt_read_callback read,
                           dt_context_record* context, int skip);
// Reads a container header from an open file: 1 when the magic, the length
// and all header bytes were read. The text (zero-terminated, from the stream
// hooks; release with dt_stream_free()) goes to *text when asked.
int read_container_header(dt_file file, dt_container_header* header, char** text);
// Reads the container header (text discarded) and with `skip` the 6 bytes of
// the stage header after it: 1 or 0.
int read_container_prefix(dt_file file, int skip);
int read_container_file_header(const char* path, dt_container_header* header, char** text);
// Bytes of header parsed from memory: 6 + length for a complete header, less
// when the buffer ends early or the magic differs (the text is handed out
// only for a complete header).
uint32_t parse_container_header(const void* buffer, uint32_t size, dt_container_header* header,
                                char** text);
// 1 when the stream hooks are installed and parse_container_header() parsed
// any bytes.
int container_header_check(const void* buffer, uint32_t size, dt_container_header* header,
                           char** text);

// ---- Stages -------------------------------------------------------------------

struct sw_manager;
using sw_allocator_fn = void* (*)(size_t);
using sw_liberator_fn = void (*)(void*);

// Same rule as the data-tree hooks: both required; an installed pair
// accepts only itself again. 1 or 0.
int sw_set_allocator(sw_allocator_fn alloc, sw_liberator_fn free);
// Clears the pair: 1 when one was installed.
int sw_release_allocator();

// An empty manager (one reference); null without hooks or memory.
sw_manager* sw_manager_new();
// Drops one reference (null: the global manager, then forgotten) and
// answers the references left (0 once freed or when there was nothing).
int sw_manager_free(sw_manager* manager);
// Register a reading stage of that kind (null: the global manager, made on
// first use): 1 or 0. The raw-data stage, when registered by hand, must be
// registered last.
int sw_add_crc_reader(sw_manager* manager);
int sw_add_decrypter(sw_manager* manager);
int sw_add_unpacker(sw_manager* manager);
int sw_add_raw_reader(sw_manager* manager);
// A new chain made of copies of the manager's stages over `source`; *head
// receives the read function to pull the payload from, called with a
// dt_context_record {chain, source context}. Release the chain with
// sw_manager_free(). Null when an argument is missing or memory is short.
sw_manager* sw_build_reader_chain(sw_manager* manager, dt_read_callback source,
                                  dt_read_callback* head);

// The stages' read functions (the read-callback signature; the context is
// the dt_context_record of the chain).
int sw_raw_read(void* buffer, uint32_t capacity, uint32_t* count, void* context);
int sw_crc_read(void* buffer, uint32_t capacity, uint32_t* count, void* context);
int sw_descramble_read(void* buffer, uint32_t capacity, uint32_t* count, void* context);
int sw_unpack_read(void* buffer, uint32_t capacity, uint32_t* count, void* context);

// The encrypter's keystream: a 16-bit register starting from
// kSWScrambleSeed, one value per 16-bit word of data (low byte on the first
// byte), stepped as reg = (reg >> 1) | (((reg ^ (reg >> 1)) & 1) << 15).
// The keystream follows word positions across calls: a call that ends inside
// a word leaves its high byte for the first byte of the next call.
constexpr uint16_t kSWScrambleSeed = 0xB7E1;
struct sw_scramble_state {
    uint16_t reg;
    int pending;  // a word is half done: its high byte is due next
};
void sw_scramble_init(sw_scramble_state* state);
// Applies the keystream in place (scrambling and de-scrambling are the same).
void sw_descramble(sw_scramble_state* state, void* bytes, uint32_t count);

#endif
