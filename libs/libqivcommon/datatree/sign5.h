// The "signature 5" check: verifies the 64-byte signature blocks at the end
// of a data file (the anti-virus bases, "ovu.vnd", files the updater
// fetches) against one or more public keys.
//
// A signed file is its content followed by a run of blocks, one per key:
// CR LF ";" " ", 22 bytes of key name, 36 characters of the 6-bit text form
// of s (18 bytes) and e (9 bytes), AD AD. Each block is a Schnorr-type
// signature over the content's SHA-1 made in the group of "sign5_constants.h".
//
// Keys: binary form (checksum, length, version, name, three 64-byte
// numbers) or text form ("0001"/"0002" and the 6-bit text of the binary
// form, zero-terminated). The "built-in" key is a process-wide setting whose
// default is the product's key `vr_ok`; programs replace it from their
// configuration with sign_set_builtin_pubkey(), tests with their own key.
//
// Everything read is hostile input: blocks, keys and lengths are checked
// before use; failures are the negative result codes below, never a crash.
// Procedural, never throws; one thread at a time (the built-in key setting
// is process-wide and unguarded).
#ifndef QIV_DATATREE_SIGN5_H
#define QIV_DATATREE_SIGN5_H

#include <cstddef>
#include <cstdint>

// Result codes.
enum : int {
    SIGN_OK = 0,
    SIGN_BAD_SIGNATURE = -1001,  // a block for a key was found but did not verify
    SIGN_BAD_KEY = -1002,        // length, checksum, name length, text too long
    SIGN_NO_MEMORY = -1003,
    SIGN_BAD_KEY_VERSION = -1004,
    SIGN_NO_KEY = -1006,  // no key to check with, a missing key, bad arguments
    SIGN_CANNOT_OPEN = -1007,
    SIGN_NO_SIGNATURE = -1014,  // no block for the key (or for any key)
    SIGN_READ_FAILED = -1015,
    SIGN_BUFFER_TOO_SMALL = -1016,
};

constexpr uint32_t kSignHrOk = 0;
constexpr uint32_t kSignHrBadSignature = 0x80000005u;
constexpr uint32_t kSignHrFailed = 0x80000000u;

constexpr int kSignBlockSize = 64;
constexpr int kSignMaxBlocks = 20;  // blocks kept per check; later ones are not tried
constexpr int kSignMaxKeyLength = 396;
constexpr int kSignBuiltinKeyLength = 228;
constexpr int kSignFileBuffer = 8192;

// SHA-1 state. Finishing writes the five result words least significant
// byte first and leaves each word shifted right by 24 bits in `h`.
struct sign_hash_context {
    uint32_t h[5];
    uint64_t length;
    uint8_t block[64];
    uint32_t fill;
};

// Verification context, filled per key.
struct sign_context {
    uint8_t content_hash[20];
    uint32_t content_words[5];
    char label[20];
    uint8_t name[128];       // key name followed by zeros
    uint8_t numbers[4][64];  // K0..K3, least significant byte first
    uint8_t s[18];
    uint8_t e[9];
    sign_hash_context hash;
};

// Read callback of sign_check_stream(): fills up to `size` bytes of
// `buffer` from `source`; answers the count (fewer than asked only at the
// end of the data) or a negative number on failure.
using sign_read_fn = int (*)(void* source, void* buffer, int size);

// Checks the file at `path` with the built-in key (when `use_builtin`) and
// `count` keys of `keys` (each binary or text form). A non-null list with
// count 0 counts as no list. In all-keys mode every key must verify;
// otherwise the first that verifies passes. Result: 0 or a code above.
int sign_check_file(const char* path, int use_builtin, const void* const* keys, int count,
                    int all_keys);
// sign_check_file() with the built-in key only, as a status word: 0,
// 0x80000005 (a signature did not verify) or 0x80000000 (anything else).
uint32_t sign_check_file_hr(const char* path);
// The check over any source, read once front to back through `buffer`
// (more than 64 bytes). *content_length (when given) receives the bytes
// before the signature region.
int sign_check_stream(sign_read_fn read, void* source, void* buffer, int size,
                      uint64_t* content_length, int use_builtin, const void* const* keys, int count,
                      int all_keys);
// The check of a buffer held in memory; *signed_length receives the content
// length. Size 0 gives -1006.
int sign_check_memory(const void* data, size_t size, uint64_t* signed_length, int use_builtin,
                      const void* const* keys, int count, int all_keys);
// Read callback over an open file of "file_source.h": bytes read or -1.
int Sign_check_call_back(void* file, void* buffer, int size);

// Parses a key (binary or text form) into `context` (may be null); 0 or a
// code. *total_length (when given) receives the key's binary length.
int sign_parse_pubkey(sign_context* context, const void* key, int* total_length);
// 1 for a key text starting "0001", 2 for "0002", 0 for the binary form,
// -1006 for no key.
int sign_pubkey_form(const void* key);

// 6-bit text form. Decoding stops at the first character outside the
// alphabet; it needs 3*(n/4) + n%4 bytes of room for n characters (else 0)
// and answers the bytes decoded. Encoding needs ceil(8n/6) characters of
// room (else 0), writes no terminator and answers the characters written;
// sign_text_encode() refuses a buffer that is the source itself,
// sign_text_encode_inplace() accepts any overlap.
int sign_text_decode(const char* text, int length, void* buffer, int size);
int sign_text_encode(const void* bytes, int count, char* buffer, int size);
int sign_text_encode_inplace(const void* bytes, int count, char* buffer, int size);

// Copies the built-in key's binary form (setting or default) into `buffer`
// (may be null to ask the length): 0, or -1016 when the buffer is smaller
// than the key.
int sign_copy_builtin_pubkey(void* buffer, int size, int* length);
// Replaces the built-in key for this process (binary or text form); null
// restores the default `vr_ok`. 0, or the key's parse code (nothing changes).
int sign_set_builtin_pubkey(const void* key);

// SHA-1 of the library.
void sign_hash_init(sign_hash_context* context);
// Adds bytes: 0, or -1006 for no context, no bytes or a negative count.
int sign_hash_buffer(sign_hash_context* context, const void* bytes, int count);
// Writes the 20-byte result, words least significant byte first.
void sign_hash_finish(sign_hash_context* context, uint8_t out[20]);

#endif
