// Feeds arbitrary bytes to both stream readers and to the body parser. Every
// message that parses must write out and parse back to the same message
// (doubles aside, which travel with 16 digits), and must print.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "ipc/helper.h"
#include "ipc/value_printer.h"

namespace {

// Containers are walked by hand instead of with ==, because a double at any depth must match by
// type alone: an array holding 0.1 equals one holding 0.2 here, but not one holding an int.
bool same(const ipc::Value& a, const ipc::Value& b) {
    if (a.my_type() != b.my_type()) return false;
    switch (a.my_type()) {
        case ipc::Value::VT_DOUBLE:
            return true;
        case ipc::Value::VT_ARRAY: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (!same(a[static_cast<int>(i)], b[static_cast<int>(i)])) return false;
            }
            return true;
        }
        case ipc::Value::VT_STRUCT: {
            const auto& sa = a.as_struct();
            const auto& sb = b.as_struct();
            if (sa.size() != sb.size()) return false;
            // The sizes already match, so testing ia alone also keeps ib in range. Members are
            // paired by position, names included.
            for (auto ia = sa.begin(), ib = sb.begin(); ia != sa.end(); ++ia, ++ib) {
                if (ia->first != ib->first || !same(ia->second, ib->second)) return false;
            }
            return true;
        }
        default:
            return a == b;
    }
}

void check_round_trip(const ipc::Response& m) {
    std::string frame;
    ipc::response_to_protocol(m, frame);
    // Drops the 10-byte length header, since the constructor gets only the XML body.
    ipc::Response back(frame.substr(10));
    if (back.name != m.name || back.error != m.error || back.type != m.type ||
        back.values.size() != m.values.size()) {
        std::abort();
    }
    for (std::size_t i = 0; i < m.values.size(); ++i) {
        if (!same(m.values[i], back.values[i])) std::abort();
    }
    std::ostringstream sink;
    for (const ipc::Value& v : m.values) sink << v;
}

struct RoundTrip : ipc::HelperAction {
    // Runs inside Helper::put, which turns exceptions into false; a mismatch calls abort, so it
    // still ends the run.
    void execute(ipc::Response message) override { check_round_trip(message); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    const char* bytes = reinterpret_cast<const char*>(data);

    // The body parser on its own.
    try {
        ipc::Response m;
        m.parse(bytes, size);
        check_round_trip(m);
    } catch (const std::exception&) {
    }

    // Both readers, the first byte choosing the slice size.
    const std::size_t slice = size == 0 ? 1 : data[0] % 64 + 1;
    RoundTrip action;
    ipc::Helper push(&action);
    ipc::NAHelper pull;
    bool push_ok = true;
    bool pull_ok = true;
    // Slices are 1 to 64 bytes, so headers and bodies get split at varying places. A first byte of
    // 200 gives 200 % 64 + 1 = 9, and 20 bytes then arrive as 9, 9 and 2.
    for (std::size_t at = 0; at < size; at += slice) {
        const int n = static_cast<int>(std::min(slice, size - at));
        if (push_ok) push_ok = push.put(bytes + at, n);
        // A failed reader gets no more bytes, but the loop goes on for the other one.
        if (!pull_ok) continue;
        try {
            pull.put(bytes + at, n);
            // One put can complete several frames: get looks for the next one itself, so this
            // drains them all, each into a fresh message.
            while (!pull.empty()) {
                ipc::Response m;
                pull.get(m);
                check_round_trip(m);
            }
        } catch (const std::exception&) {
            pull_ok = false;
        }
    }
    return 0;
}
