/*
 * Reads "VRsw" headers from files and from memory, and loads the data tree that follows one in a
 * file. A load opens the file, passes the container header and, if asked, the stage header, then
 * lets load_data_tree() pull the rest through a read callback that finds the open file in its
 * context record. Header text and the working buffer come from the stream hooks, so these must be
 * installed first.
 */
#include <cstring>

#include "datatree/container.h"
#include "datatree/dt_internal.h"

using dtimpl::get_u16;

namespace {

constexpr char kMagic[4] = {'V', 'R', 's', 'w'};

// A short read counts as a failure, so callers never work on a partly filled buffer.
bool read_file_exact(dt_file file, void* buffer, uint32_t n) {
    uint32_t got = 0;
    return dt_file_read(file, buffer, n, &got) && got == n;
}

}  // namespace

// *text is cleared first and set only on success, so it is null after a failure. With a wrong
// magic, the header's magic and version are already filled in but its length is not.
int read_container_header(dt_file file, dt_container_header* header, char** text) {
    if (text) *text = nullptr;
    if (!file) return 0;
    uint8_t magic[4];
    if (!read_file_exact(file, magic, 4)) return 0;
    dt_container_header local;
    dt_container_header* h = header ? header : &local;
    std::memcpy(&h->magic, magic, 4);
    h->version = 1;
    if (std::memcmp(magic, kMagic, 4) != 0) return 0;
    uint8_t len[2];
    if (!read_file_exact(file, len, 2)) return 0;
    h->header_length = get_u16(len);
    auto* buf = static_cast<char*>(dt_stream_alloc(size_t(h->header_length) + 1));
    if (!buf) return 0;
    // The extra zero byte ends the text, which the file stores without a terminator.
    std::memset(buf, 0, size_t(h->header_length) + 1);
    if (!read_file_exact(file, buf, h->header_length)) {
        dt_stream_free(buf);
        return 0;
    }
    // Ownership of the buffer passes to the caller here; otherwise it is released at once.
    if (text)
        *text = buf;
    else
        dt_stream_free(buf);
    return 1;
}

int read_container_prefix(dt_file file, int skip) {
    if (!read_container_header(file, nullptr, nullptr)) return 0;
    if (skip) {
        // Four bytes of magic and two of stage id.
        uint8_t stage[6];
        if (!read_file_exact(file, stage, 6)) return 0;
    }
    return 1;
}

int read_container_file_header(const char* path, dt_container_header* header, char** text) {
    dt_file f = dt_file_open_read(path);
    if (!f) return 0;
    int r = read_container_header(f, header, text);
    dt_file_close(f);
    return r;
}

// A null buffer or a wrong magic gives 0, and a buffer that ends early gives its own size. With 10
// bytes and a length field of 20, 10 - 6 = 4 is less than 20, so the answer is 10 and *text stays
// null.
uint32_t parse_container_header(const void* buffer, uint32_t size, dt_container_header* header,
                                char** text) {
    if (text) *text = nullptr;
    if (!buffer) return 0;
    const auto* b = static_cast<const uint8_t*>(buffer);
    if (size < 4) return size;
    if (header) {
        std::memcpy(&header->magic, b, 4);
        header->version = 1;
    }
    if (std::memcmp(b, kMagic, 4) != 0) return 0;
    if (size < 6) return size;
    uint16_t len = get_u16(b + 4);
    if (header) header->header_length = len;
    // size is at least 6 here, so the subtraction cannot wrap.
    if (size - 6 < len) return size;
    if (text) {
        auto* t = static_cast<char*>(dt_stream_alloc(size_t(len) + 1));
        if (t) {
            std::memcpy(t, b + 6, len);
            t[len] = 0;
        }
        *text = t;
    }
    return 6u + len;
}

int container_header_check(const void* buffer, uint32_t size, dt_container_header* header,
                           char** text) {
    if (!dt_stream_hooks_installed()) return 0;
    return parse_container_header(buffer, size, header, text) != 0 ? 1 : 0;
}

int load_data_tree_file_cb(const char* path, DTNode** tree, dt_read_callback read,
                           dt_context_record* context, int skip) {
    if (!tree || !read || !dt_stream_hooks_installed()) return 0;
    dt_file file = dt_file_open_read(path);
    if (!file) return 0;
    int result = 0;
    void* buffer = nullptr;
    do {
        if (!read_container_prefix(file, skip)) break;
        dt_context_record local{nullptr, nullptr};
        dt_context_record* rec = context ? context : &local;
        // Must be set before load_data_tree() runs, because the callback gets this record as its
        // context.
        rec->second = file;
        int64_t size = dt_file_size(file);
        // A file of 5000 bytes gets a buffer of 5000, one of 100000 gets 16384, and a size of zero
        // or less gives 1, so the request is never for zero bytes.
        uint32_t cap = size > int64_t(kDTFileBufferCap)
                           ? kDTFileBufferCap
                           : static_cast<uint32_t>(size > 0 ? size : 1);
        buffer = dt_stream_alloc(cap);
        if (!buffer) break;
        dt_stream_descriptor d{};
        d.read = read;
        d.context = rec;
        DTNode* root = load_data_tree(&d, buffer, cap, nullptr);
        if (!root) break;
        if (*tree) {
            // *tree may be any node of the caller's tree, so the climb finds the root to attach
            // under.
            DTNode* top = *tree;
            while (top->parent) top = top->parent;
            if (!dt_attach_node(top, nullptr, root, 0)) {
                // The loaded tree has no other owner when attaching fails, and *tree is left as it
                // was.
                dt_free_node(root, nullptr);
                break;
            }
        } else {
            *tree = root;
        }
        result = 1;
    } while (false);
    // Each way out after the file was opened ends here, so the file is closed on failure too.
    dt_stream_free(buffer);
    dt_file_close(file);
    return result;
}

int load_data_tree_file(const char* path, DTNode** tree) {
    dt_context_record rec{nullptr, nullptr};
    return load_data_tree_file_cb(path, tree, LoadFromFileCallBack, &rec, 1);
}
