/*
 * Measures what a peer sent and throws when it is over a limit. checkValueBytes hands its limit to
 * valueBytes as the point to stop at, so a refusal may rest on a partial sum. checkPathBytes needs
 * just the length of the text.
 */
#include "middleware/value_bounds.h"

#include <vector>

#include "ipc/exception.h"
#include "middleware/texts.h"

namespace mw {

// A struct with the member "ab" holding "xyz" counts 8 for itself, 2 for the name, 8 for the text
// value and 3 for its bytes: 21, which passes a limit of 21 and fails 20.
std::size_t valueBytes(const ipc::Value& value, std::size_t most) {
    constexpr std::size_t kEach = 8;
    std::size_t total = 0;
    // No recursion: a value may be nested as deeply as its sender chose.
    std::vector<const ipc::Value*> todo{&value};
    while (!todo.empty() && total <= most) {
        const ipc::Value* v = todo.back();
        todo.pop_back();
        total += kEach;
        switch (v->my_type()) {
            case ipc::Value::VT_STRING:
                total += v->as_string().size();
                break;
            case ipc::Value::VT_BINARY:
                total += v->as_binary().size();
                break;
            case ipc::Value::VT_ARRAY:
                for (const ipc::Value& e : v->as_array()) todo.push_back(&e);
                break;
            case ipc::Value::VT_STRUCT:
                for (const auto& [key, e] : v->as_struct()) {
                    total += key.size();
                    todo.push_back(&e);
                }
                break;
            default:
                break;
        }
    }
    return total;
}

void checkValueBytes(const ipc::Value& value, std::size_t most, const std::string& what) {
    if (valueBytes(value, most) > most) {
        throw ipc::Exception(what + text::kTooLarge + std::to_string(most) + text::kBytes);
    }
}

void checkPathBytes(const std::string& path, const std::string& what) {
    if (path.size() > kMaxPathBytes) {
        throw ipc::Exception(what + text::kTooLong + std::to_string(kMaxPathBytes) + text::kBytes);
    }
}

}  // namespace mw
