// The stage framework on the reading side: managers, chains, the raw-data
// stage that reads stage headers, and the three transforming stages.
//
// Read functions carry no stage pointer (they share the read-callback
// signature), so a stage finds its own data as the stage of its id whose
// chain position equals the chain's current depth. Every read and init
// raises the depth on entry and lowers it on exit, which works because reads
// through a chain are strictly nested: position 1 reads from position 2, and
// so on down to the byte source.
#include <cstring>

#include "datatree/container.h"
#include "datatree/dt_internal.h"

using dtimpl::get_u16;
using dtimpl::get_u32;

namespace {

// Both are set together by sw_set_allocator() and cleared together by sw_release_allocator().
// Until they are set, sw_alloc() answers null, so no manager or stage can be made.
sw_allocator_fn g_alloc = nullptr;
sw_liberator_fn g_free = nullptr;

// The block comes back zeroed, and the code relies on that: a new stage starts with position 0
// (inactive), empty buffers and cleared flags without setting them one by one. A size of 0 gives
// null, which callers treat as out of memory.
void* sw_alloc(size_t n) {
    if (!g_alloc || n == 0) return nullptr;
    void* p = g_alloc(n);
    if (p) std::memset(p, 0, n);
    return p;
}

void sw_free(void* p) {
    if (p && g_free) g_free(p);
}

// A stage header is 6 bytes: these four, then the stage id as a u16.
constexpr char kMagic[4] = {'V', 'R', 's', 'w'};
constexpr uint32_t kCrcInitialBuffer = 1024;
constexpr uint32_t kCrcMaxBlock = 0xFFFF;  // a block length is a u16
constexpr uint32_t kPackInputBuffer = 16384;
constexpr uint32_t kHistory = 8192;  // matches reach at most 8192 back
// The longest match comes from a length byte of 255, which means 255 + 1 = 256 bytes. The carry in
// PackState is sized by it.
constexpr uint32_t kMaxMatch = 256;

struct sw_stage;

// One constant record per stage id. A stage points to its record, so a second stage of the same
// kind can be made from an existing one. `init` runs when a header activates the stage and reads
// that stage's parameters from the stream.
struct StageKind {
    uint16_t id;
    int (*init)(sw_stage*, const uint8_t* header, uint32_t header_length, void* context);
    dt_read_callback read;
    bool (*setup)(sw_stage*);  // buffers of a new stage
};

// Decoder state that must survive between reads, because a read may stop anywhere, even in the
// middle of a match. `produced` counts all bytes decoded so far; its low 13 bits are the write
// place in the window, and the whole value tells how far back a match may reach.
struct PackState {
    uint8_t* input;
    uint32_t in_pos;
    uint32_t in_fill;
    uint16_t control;
    int bits_left;
    int control_missing;  // the input ended where a control word was due
    int primed;           // the first control word has been read
    uint8_t* window;      // kHistory bytes, power of two
    uint64_t produced;
    // Holds the decoded bytes of a match that did not fit the caller's buffer. A token starts only
    // while there is room for at least one byte, so at most 255 of a 256-byte match land here.
    uint8_t carry[kMaxMatch];
    uint32_t carry_len;
    uint32_t carry_pos;
    uint32_t history_param;
};

struct sw_stage {
    int refs;
    const StageKind* kind;
    uint8_t* buffer;
    uint32_t capacity;
    uint32_t available;
    uint32_t position_in_buffer;
    int started;
    // Where this stage pulls its input: the read function of the stage one position deeper, or the
    // byte source for the deepest stage.
    dt_read_callback source;
    int position;  // place in the chain, 0 while inactive
    int ended;
    uint32_t block_size;
    sw_scramble_state scramble;
    PackState pack;
};

struct Entry {
    uint16_t id;
    sw_stage* stage;
    Entry* next;
};

}  // namespace

// Serves both as a template of available stages and as a live chain. In a chain, `depth` is the
// position of the stage now running and is 0 between reads.
struct sw_manager {
    int refs;
    int depth;
    Entry* list;  // newest first
};

namespace {

// The manager used when a caller passes null. It is made on first use and dropped by
// sw_manager_free(nullptr).
sw_manager* g_manager = nullptr;

// Also cleans up a stage whose setup failed halfway, since sw_free() skips the buffers that are
// still null.
void stage_release(sw_stage* s) {
    if (!s || --s->refs > 0) return;
    sw_free(s->buffer);
    sw_free(s->pack.input);
    sw_free(s->pack.window);
    sw_free(s);
}

sw_stage* stage_new(const StageKind* kind) {
    auto* s = static_cast<sw_stage*>(sw_alloc(sizeof(sw_stage)));
    if (!s) return nullptr;
    s->refs = 1;
    s->kind = kind;
    if (kind->setup && !kind->setup(s)) {
        stage_release(s);
        return nullptr;
    }
    return s;
}

// On success the entry takes over the caller's reference, and sw_manager_free() releases it later.
// On failure the caller still owns the stage and must release it.
bool register_stage(sw_manager* m, sw_stage* s) {
    auto* e = static_cast<Entry*>(sw_alloc(sizeof(Entry)));
    if (!e) return false;
    e->id = s->kind->id;
    e->stage = s;
    e->next = m->list;
    m->list = e;
    return true;
}

// The id alone is not enough, because a stream may use two stages of one kind; the position tells
// them apart. Inactive stages have position 0 and so never match a running depth of 1 or more.
sw_stage* find_data(sw_manager* m, uint16_t id, int position) {
    for (Entry* e = m->list; e; e = e->next)
        if (e->id == id && e->stage->position == position) return e->stage;
    return nullptr;
}

// Pulls up to n bytes from a read function, looping over partial answers;
// the count read (short only at the end of the input), or -1 on failure.
int64_t read_upto(dt_read_callback fn, void* context, uint8_t* dst, uint32_t n) {
    // The 64-bit result leaves room for -1 beside the full range of a 32-bit count.
    uint32_t done = 0;
    while (done < n) {
        uint32_t got = 0;
        if (!fn(dst + done, n - done, &got, context)) return -1;
        // A source that claims more than it was asked for is a failure; going on would move `done`
        // past `n`.
        if (got > n - done) return -1;
        if (got == 0) break;
        done += got;
    }
    return done;
}

// Runs `body` with the stage of `id` at the chain's next depth.
template <typename Body>
int with_stage(void* context, uint16_t id, Body body) {
    // The chain manager must be in the record's `first` member; without it, or without a stage at
    // this depth, the read fails with 0.
    auto* rec = static_cast<dt_context_record*>(context);
    if (!rec || !rec->first) return 0;
    auto* m = static_cast<sw_manager*>(rec->first);
    // For example, the raw-data stage runs at depth 1 and calls sw_crc_read() as its source; that
    // call raises the depth to 2 and finds the CRC stage at position 2. The body must return
    // normally, so that the depth is lowered again on success and on failure.
    ++m->depth;
    sw_stage* s = find_data(m, id, m->depth);
    int r = s ? body(m, s) : 0;
    --m->depth;
    return r;
}

int activate_stage(sw_manager* m, uint16_t id, uint16_t caller_id, const uint8_t* header,
                   uint32_t header_length, void* context);

// ---- Raw-data stage ----------------------------------------------------------

int raw_init(sw_stage*, const uint8_t*, uint32_t, void*) {
    return 1;
}

}  // namespace

int sw_raw_read(void* buffer, uint32_t capacity, uint32_t* count, void* context) {
    return with_stage(context, SW_RAWDATA_ID, [&](sw_manager* m, sw_stage* s) -> int {
        // Once the headers are done this stage only passes reads through to the stage below it.
        if (s->started) return s->source(buffer, capacity, count, context);
        // Each header is read through the stages that earlier headers activated, so the first
        // header in the stream names the stage nearest the byte source. With a CRC header followed
        // by a packer header, the chain grows from raw, CRC, source to raw, packer, CRC, source.
        for (;;) {
            uint8_t header[6];
            if (read_upto(s->source, context, header, 6) != 6) return 0;
            if (std::memcmp(header, kMagic, 4) != 0) return 0;
            uint16_t id = get_u16(header + 4);
            // Either id ends the headers, and what follows is content. A null buffer lets a caller
            // process the headers without taking any content.
            if (id == SW_RAWDATA_ID || id == 3) {
                s->started = 1;
                if (!buffer) {
                    if (count) *count = 0;
                    return 1;
                }
                return s->source(buffer, capacity, count, context);
            }
            // This changes s->source to the new stage's read function, so the next turn of the
            // loop reads through it. An id the chain has no stage for fails the read.
            if (!activate_stage(m, id, SW_RAWDATA_ID, header, 6, context)) return 0;
        }
    });
}

namespace {

// ---- CRC checker ----------------------------------------------------------------

bool crc_setup(sw_stage* s) {
    // Only a starting buffer; crc_init() replaces it with one that fits the block size the stream
    // announces.
    s->buffer = static_cast<uint8_t*>(sw_alloc(kCrcInitialBuffer));
    s->capacity = kCrcInitialBuffer;
    return s->buffer != nullptr;
}

int crc_init(sw_stage* s, const uint8_t*, uint32_t header_length, void* context) {
    if (header_length != 6) return 0;
    uint8_t p[6];
    if (read_upto(s->source, context, p, 6) != 6) return 0;
    // The first four parameter bytes are the largest block size. The other two are consumed, so
    // that the next read starts at the right place, but not examined.
    s->block_size = get_u32(p);
    // An announced size of 100000 gives a buffer of 65535, as a block length cannot be larger.
    // Size 0 is raised to 1 because sw_alloc() answers null for 0.
    uint32_t cap = s->block_size < kCrcMaxBlock ? s->block_size : kCrcMaxBlock;
    if (cap == 0) cap = 1;
    // The new buffer is obtained before the old one is freed, so a failed allocation leaves the
    // stage with a valid buffer.
    auto* buffer = static_cast<uint8_t*>(sw_alloc(cap));
    if (!buffer) return 0;
    sw_free(s->buffer);
    s->buffer = buffer;
    s->capacity = cap;
    s->available = 0;
    s->position_in_buffer = 0;
    return 1;
}

}  // namespace

int sw_crc_read(void* buffer, uint32_t capacity, uint32_t* count, void* context) {
    return with_stage(context, SW_CRCCHECKER_ID, [&](sw_manager*, sw_stage* s) -> int {
        if (!count) return 0;
        *count = 0;
        // After the end has been seen, further reads succeed with a count of 0 and do not touch
        // the source again.
        if (!buffer || s->ended) return 1;
        auto* out = static_cast<uint8_t*>(buffer);
        uint32_t served = 0;
        while (served < capacity) {
            // The buffered block is used up, so the next one is loaded. Its head is a u32 checksum
            // followed by a u16 length.
            if (s->position_in_buffer == s->available) {
                uint8_t head[6];
                int64_t got = read_upto(s->source, context, head, 6);
                if (got < 0) return 0;
                if (got == 0) {
                    s->ended = 1;
                    break;
                }
                if (got < 6) return 0;
                uint32_t crc = get_u32(head);
                uint32_t len = get_u16(head + 4);
                // A length of 0 marks the end of the blocks.
                if (len == 0) {
                    s->ended = 1;
                    break;
                }
                // Must come before the read below, which writes `len` bytes into a buffer of
                // `capacity` bytes.
                if (len > s->block_size || len > s->capacity) return 0;
                got = read_upto(s->source, context, s->buffer, len);
                if (got < 0) return 0;
                if (got == 0) {
                    s->ended = 1;
                    break;
                }
                // A block cut short is damage, not an end.
                if (got < len) return 0;
                // The whole block is checked before any of it is handed out. A mismatch fails the
                // read with the count still 0, even when earlier blocks were already copied to
                // `out` in this call.
                if (dt_crc_update(len, s->buffer, 0xFFFFFFFFu) != crc) return 0;
                s->available = len;
                s->position_in_buffer = 0;
            }
            // One read may span blocks: with 100 bytes left in the block and 300 still wanted, k
            // is 100 and the loop loads the next block for the rest.
            uint32_t k = s->available - s->position_in_buffer;
            if (k > capacity - served) k = capacity - served;
            std::memcpy(out + served, s->buffer + s->position_in_buffer, k);
            s->position_in_buffer += k;
            served += k;
        }
        *count = served;
        return 1;
    });
}

// `pending` is set when the low byte of the current register word has been used and the high byte
// has not.
void sw_scramble_init(sw_scramble_state* state) {
    state->reg = kSWScrambleSeed;
    state->pending = 0;
}

namespace {

// Shifts right by one and puts bit 0 xor bit 1 into bit 15: 0x0001 becomes 0x8000, and 0x0003
// becomes 0x0001.
uint16_t step(uint16_t r) {
    return static_cast<uint16_t>((r >> 1) | (((r ^ (r >> 1)) & 1u) << 15));
}

}  // namespace

// Each register word covers two bytes, low byte first, and then steps. The state carries over
// between calls, so the result does not depend on how the data is cut: 3 bytes and then 1 give the
// same as 4 at once.
void sw_descramble(sw_scramble_state* st, void* bytes, uint32_t count) {
    auto* b = static_cast<uint8_t*>(bytes);
    uint32_t i = 0;
    // Finishes the word that the previous call left half used. With a count of 0 there is no byte
    // to apply it to, so the state stays as it is.
    if (st->pending && count) {
        b[0] ^= static_cast<uint8_t>(st->reg >> 8);
        st->reg = step(st->reg);
        st->pending = 0;
        i = 1;
    }
    for (; i + 1 < count; i += 2) {
        b[i] ^= static_cast<uint8_t>(st->reg);
        b[i + 1] ^= static_cast<uint8_t>(st->reg >> 8);
        st->reg = step(st->reg);
    }
    if (i < count) {
        // An odd last byte uses only the low half; the register must not step until the high half
        // is used too.
        b[i] ^= static_cast<uint8_t>(st->reg);
        st->pending = 1;
    }
}

namespace {

// ---- Encrypter -------------------------------------------------------------------

int scramble_init(sw_stage* s, const uint8_t*, uint32_t header_length, void* context) {
    if (header_length <= 5) return 0;
    // The two parameter bytes are consumed but their value is not used; the register starts from
    // the fixed seed.
    uint8_t p[2];
    if (read_upto(s->source, context, p, 2) != 2) return 0;
    sw_scramble_init(&s->scramble);
    return 1;
}

}  // namespace

int sw_descramble_read(void* buffer, uint32_t capacity, uint32_t* count, void* context) {
    return with_stage(context, SW_ENCRYPTER_ID, [&](sw_manager*, sw_stage* s) -> int {
        if (!count) return 0;
        *count = 0;
        if (!buffer) return 1;
        uint32_t got = 0;
        // A short answer from the source is passed on as it is. The register advances by the bytes
        // received, not by the bytes asked for, which keeps it in step with the stream.
        if (!s->source(buffer, capacity, &got, context) || got > capacity) return 0;
        sw_descramble(&s->scramble, buffer, got);
        *count = got;
        return 1;
    });
}

namespace {

// ---- Packer ----------------------------------------------------------------------

bool pack_setup(sw_stage* s) {
    // If one of the two allocations fails, stage_new() releases the stage and with it the other
    // buffer.
    s->pack.input = static_cast<uint8_t*>(sw_alloc(kPackInputBuffer));
    s->pack.window = static_cast<uint8_t*>(sw_alloc(kHistory));
    s->pack.history_param = kHistory;
    return s->pack.input && s->pack.window;
}

int pack_init(sw_stage* s, const uint8_t*, uint32_t header_length, void* context) {
    if (header_length != 6) return 0;
    uint8_t p[6];
    if (read_upto(s->source, context, p, 6) != 6) return 0;
    // The window always keeps the 8192 bytes the longest distance can reach,
    // whatever history the stream announces.
    s->pack.history_param = get_u32(p);
    return 1;
}

// Lives for one sw_unpack_read() call: it binds the caller's buffer to the stage, while everything
// that must last is in PackState.
struct Decoder {
    sw_stage* s;
    void* context;
    uint8_t* out;
    uint32_t want;
    uint32_t served;

    bool byte(uint8_t* b) {
        PackState& p = s->pack;
        // Input is read ahead in large pieces, so the source may already stand beyond the end
        // token when decoding stops. Running out of input here is a failure, because a complete
        // stream ends with its end token.
        if (p.in_pos == p.in_fill) {
            uint32_t got = 0;
            if (!s->source(p.input, kPackInputBuffer, &got, context)) return false;
            if (got == 0 || got > kPackInputBuffer) return false;
            p.in_pos = 0;
            p.in_fill = got;
        }
        *b = p.input[p.in_pos++];
        return true;
    }

    // A control word is 16 token bits stored low byte first and taken from bit 0 upward.
    bool load_control() {
        uint8_t lo, hi;
        if (!byte(&lo)) return false;
        if (!byte(&hi)) return false;
        s->pack.control = static_cast<uint16_t>(lo | (hi << 8));
        s->pack.bits_left = 16;
        return true;
    }

    bool bit(int* b) {
        PackState& p = s->pack;
        if (p.control_missing || p.bits_left == 0) return false;
        *b = p.control & 1;
        p.control >>= 1;
        // The next control word is loaded as soon as the 16th bit is taken, so in the stream it
        // stands before the data bytes of the token that used that bit. Loading it later would
        // take those bytes in the wrong order. When the input ends here the bit just taken is
        // still good, and only the next call fails.
        if (--p.bits_left == 0 && !load_control()) p.control_missing = 1;
        return true;
    }

    // Every byte goes into the window, whether it is delivered now or kept in the carry, since
    // later matches count their distance over all decoded bytes.
    void emit(uint8_t b) {
        PackState& p = s->pack;
        p.window[p.produced & (kHistory - 1)] = b;
        ++p.produced;
        if (served < want)
            out[served++] = b;
        else
            p.carry[p.carry_len++] = b;
    }

    bool copy(uint32_t distance, uint32_t length) {
        PackState& p = s->pack;
        // Distances reaching before the first decoded byte or beyond the window are damage.
        if (distance == 0 || distance > p.produced || distance > kHistory) return false;
        // Copying goes byte by byte because a match may overlap its own output: distance 1 and
        // length 5 repeat the last byte five times. At distance 8192 the byte is read from the
        // very slot that emit() then overwrites.
        for (uint32_t i = 0; i < length; ++i)
            emit(p.window[(p.produced - distance) & (kHistory - 1)]);
        return true;
    }

    // One token; false on damage.
    bool token() {
        int b;
        if (!bit(&b)) return false;
        // Bit 1 means one literal byte. Bits 0, 0 start a short match and bits 0, 1 a long one.
        if (b) {
            uint8_t c;
            if (!byte(&c)) return false;
            emit(c);
            return true;
        }
        if (!bit(&b)) return false;
        if (b == 0) {
            int b1, b2;
            uint8_t c;
            if (!bit(&b1) || !bit(&b2) || !byte(&c)) return false;
            // Short match, distance 1 to 256 and length 2 to 5: a byte of 252 with bits 1, 0
            // copies 4 bytes from 4 back.
            return copy(256u - c, 2u + 2u * b1 + b2);
        }
        uint8_t lo, hi;
        if (!byte(&lo) || !byte(&hi)) return false;
        // The upper five bits of `hi` and all of `lo` give a distance of 1 to 8192; the lower
        // three bits give a length of 3 to 9. For hi 0xFB and lo 0xF0 that is 8192 - (256 * 31 +
        // 240) = 16 back, length 3 + 2 = 5.
        uint32_t distance = 8192u - (256u * (hi >> 3) + lo);
        uint32_t length = (hi & 7u) + 2u;
        // Length bits of 0 call for an extra byte: 0 ends the stream, 1 is a token without output,
        // and 2 to 255 give lengths of 3 to 256.
        if ((hi & 7u) == 0) {
            uint8_t n;
            if (!byte(&n)) return false;
            if (n == 0) {
                s->ended = 1;
                return true;
            }
            if (n == 1) return true;
            length = n + 1u;
        }
        return copy(distance, length);
    }
};

}  // namespace

int sw_unpack_read(void* buffer, uint32_t capacity, uint32_t* count, void* context) {
    return with_stage(context, SW_PACKER_ID, [&](sw_manager*, sw_stage* s) -> int {
        if (!count) return 0;
        *count = 0;
        if (!buffer) return 1;
        PackState& p = s->pack;
        auto* out = static_cast<uint8_t*>(buffer);
        uint32_t served = 0;
        // Leftovers of the previous read go out first, before any new token is decoded.
        while (p.carry_pos < p.carry_len && served < capacity)
            out[served++] = p.carry[p.carry_pos++];
        if (p.carry_pos == p.carry_len) p.carry_pos = p.carry_len = 0;
        // Undelivered bytes of the last token are kept at the front of the
        // carry, so a new token only starts once it is empty.
        if (p.carry_len) {
            std::memmove(p.carry, p.carry + p.carry_pos, p.carry_len - p.carry_pos);
            p.carry_len -= p.carry_pos;
            p.carry_pos = 0;
            *count = served;
            return 1;
        }
        Decoder d{s, context, out, capacity, served};
        // The first control word is fetched by the first read that wants bytes, not by
        // pack_init(). From then on bit() keeps the control word filled.
        if (!p.primed && !s->ended && served < capacity) {
            if (!d.load_control()) return 0;
            p.primed = 1;
        }
        // The last token may produce more than the caller asked for; emit() puts the excess into
        // the carry for the next read.
        while (d.served < capacity && !s->ended)
            if (!d.token()) return 0;
        *count = d.served;
        return 1;
    });
}

namespace {

const StageKind kRawKind{SW_RAWDATA_ID, raw_init, sw_raw_read, nullptr};
const StageKind kCrcKind{SW_CRCCHECKER_ID, crc_init, sw_crc_read, crc_setup};
const StageKind kScrambleKind{SW_ENCRYPTER_ID, scramble_init, sw_descramble_read, nullptr};
const StageKind kPackKind{SW_PACKER_ID, pack_init, sw_unpack_read, pack_setup};

// Inserts the stage for `id` directly below the caller, between it and whatever it was reading
// from, and then runs the stage's init.
int activate_stage(sw_manager* m, uint16_t id, uint16_t caller_id, const uint8_t* header,
                   uint32_t header_length, void* context) {
    sw_stage* caller = find_data(m, caller_id, m->depth);
    if (!caller) return 0;
    int active = 0;
    // Bounds how deep a stream can nest its stages, and with it the memory and the call depth of a
    // read.
    for (Entry* e = m->list; e; e = e->next)
        if (e->stage->position) ++active;
    if (active >= kSWMaxActiveStages) return 0;
    Entry* entry = m->list;
    while (entry && entry->id != id) entry = entry->next;
    if (!entry) return 0;
    sw_stage* stage = entry->stage;
    if (stage->position) {
        // The stream nests a stage of a kind already in use: a fresh one.
        sw_stage* fresh = stage_new(stage->kind);
        if (!fresh) return 0;
        if (!register_stage(m, fresh)) {
            stage_release(fresh);
            return 0;
        }
        stage = fresh;
    }
    int place = caller->position + 1;
    // Stages at or below the new place move one deeper. Inactive stages stay at 0, since `place`
    // is at least 2.
    for (Entry* e = m->list; e; e = e->next)
        if (e->stage->position >= place) ++e->stage->position;
    stage->position = place;
    // The order matters: the new stage must take over the caller's source before the caller is
    // pointed at the new stage.
    stage->source = caller->source;
    caller->source = stage->kind->read;
    // Init reads its parameters through stage->source, and the stage behind that finds itself by
    // depth. With the packer put in at 2 and the CRC stage moved to 3, the depth must be 2 here
    // for sw_crc_read() to reach 3.
    ++m->depth;
    int r = stage->kind->init(stage, header, header_length, context);
    --m->depth;
    return r;
}

// Answers null when the shared manager cannot be made, for example before an allocator is set.
sw_manager* manager_or_global(sw_manager* m) {
    if (m) return m;
    if (!g_manager) g_manager = sw_manager_new();
    return g_manager;
}

int add_stage(sw_manager* m, const StageKind* kind) {
    m = manager_or_global(m);
    if (!m) return 0;
    sw_stage* s = stage_new(kind);
    if (!s) return 0;
    if (!register_stage(m, s)) {
        stage_release(s);
        return 0;
    }
    return 1;
}

}  // namespace

int sw_set_allocator(sw_allocator_fn alloc, sw_liberator_fn free) {
    if (!alloc || !free) return 0;
    // A pair already in place is not replaced, as blocks it handed out must go back to its own
    // liberator. Setting the same pair again counts as success.
    if (g_alloc || g_free) return (g_alloc == alloc && g_free == free) ? 1 : 0;
    g_alloc = alloc;
    g_free = free;
    return 1;
}

// Managers have to be freed before this call, because sw_free() does nothing once the liberator is
// gone.
int sw_release_allocator() {
    int had = (g_alloc || g_free) ? 1 : 0;
    g_alloc = nullptr;
    g_free = nullptr;
    return had;
}

sw_manager* sw_manager_new() {
    auto* m = static_cast<sw_manager*>(sw_alloc(sizeof(sw_manager)));
    if (m) m->refs = 1;
    return m;
}

// Answers the references still held, or 0 once the manager is gone. Null stands for the shared
// manager.
int sw_manager_free(sw_manager* m) {
    if (!m) {
        m = g_manager;
        g_manager = nullptr;
        if (!m) return 0;
    }
    if (--m->refs > 0) return m->refs;
    Entry* e = m->list;
    while (e) {
        Entry* next = e->next;
        stage_release(e->stage);
        sw_free(e);
        e = next;
    }
    sw_free(m);
    return 0;
}

int sw_add_crc_reader(sw_manager* m) {
    return add_stage(m, &kCrcKind);
}
int sw_add_decrypter(sw_manager* m) {
    return add_stage(m, &kScrambleKind);
}
int sw_add_unpacker(sw_manager* m) {
    return add_stage(m, &kPackKind);
}
int sw_add_raw_reader(sw_manager* m) {
    return add_stage(m, &kRawKind);
}

// Makes a separate chain from the template `m`, with new stages, so that chains do not share
// buffers or decoding state. The caller owns the chain, must put it in the `first` member of the
// context record passed to `head`, and releases it with sw_manager_free().
sw_manager* sw_build_reader_chain(sw_manager* m, dt_read_callback source, dt_read_callback* head) {
    if (!source || !head) return nullptr;
    m = manager_or_global(m);
    if (!m) return nullptr;
    bool has_raw = false;
    for (Entry* e = m->list; e; e = e->next)
        if (e->id == SW_RAWDATA_ID) has_raw = true;
    // A missing raw-data stage is added to the template itself, so later chains built from it find
    // it there.
    if (!has_raw && !sw_add_raw_reader(m)) return nullptr;
    sw_manager* chain = sw_manager_new();
    if (!chain) return nullptr;
    // Copy from the last entry back to the first, each registered in front,
    // so the chain lists its stages in the template's order.
    int n = 0;
    for (Entry* e = m->list; e; e = e->next) ++n;
    for (int i = n - 1; i >= 0; --i) {
        Entry* e = m->list;
        for (int k = 0; k < i; ++k) e = e->next;
        sw_stage* copy = stage_new(e->stage->kind);
        if (!copy || !register_stage(chain, copy)) {
            // The copy is null when it could not be made; otherwise it was not registered, so
            // freeing the chain would not reach it.
            stage_release(copy);
            sw_manager_free(chain);
            return nullptr;
        }
    }
    // Only the raw-data stage starts active, at position 1 and reading straight from the byte
    // source. The others wait at position 0 until a header in the stream calls for them.
    for (Entry* e = chain->list; e; e = e->next) {
        if (e->id == SW_RAWDATA_ID) {
            e->stage->position = 1;
            e->stage->source = source;
            break;
        }
    }
    *head = sw_raw_read;
    return chain;
}
