// Feeds arbitrary bytes as a message body to the parse that peers get (the
// library's own quick reader first) and to the XML library alone: both must
// end alike, with the same message or the same error and the same partly
// filled message. Every body the quick reader takes must parse as well with
// the XML library.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <typeinfo>

#include "ipc/response.h"
#include "ipc/xml_codec.h"
#include "ipc/xml_support.h"

namespace {

struct Outcome {
    std::string error;
    ipc::Response message;
};

template <class Parse>
Outcome run(Parse parse) {
    Outcome o;
    try {
        parse(o.message);
    } catch (const std::exception& e) {
        o.error = std::string(typeid(e).name()) + ": " + e.what();
    }
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    const char* bytes = reinterpret_cast<const char*>(data);
    // The first byte chooses whether a type of any name is taken.
    const bool any_kind = size != 0 && (data[0] & 1) != 0;
    const Outcome library = run([&](ipc::Response& m) {
        std::lock_guard<std::mutex> lock(ipc::GLOB_RSP_MTX_);
        ipc::initialize_library();
        ipc::detail::parse_body_xml_library(bytes, size, m, any_kind);
    });
    const Outcome peers = run([&](ipc::Response& m) { m.parse(bytes, size, any_kind); });
    ipc::Response quick;
    const bool taken = ipc::detail::parse_body_quick(bytes, size, quick, any_kind);
    if (library.error != peers.error || library.message.type != peers.message.type ||
        library.message.name != peers.message.name ||
        library.message.error != peers.message.error ||
        !(library.message.values == peers.message.values)) {
        std::abort();
    }
    if (taken && !library.error.empty()) std::abort();
    return 0;
}
