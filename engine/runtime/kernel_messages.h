// Messages that the base-code linker and the module calls send to the host.
//
// The kernel tells its host everything through one function with a message
// code and one pointer-sized argument, answering 32 bits. The runtime sends
// its messages through a `KernelMessageSink` that the kernel wires to that
// function. A sink may throw: the exception leaves the linker (or the module
// call) at that point, with the module left as far as it got; releasing the
// module afterwards cleans it up.
#pragma once

#include <cstdint>
#include <functional>

namespace kernel_message {
inline constexpr uint32_t yield = 258;                // null (or the record during a scan)
inline constexpr uint32_t done = 259;                 // null
inline constexpr uint32_t file_symbol = 265;          // file name, terminator, then the LinkModule*
inline constexpr uint32_t name_defined_again = 1030;  // the name
inline constexpr uint32_t name_unresolved = 1031;     // the name
inline constexpr uint32_t bad_relocation = 1032;      // the symbol's name
inline constexpr uint32_t module_call_begin = 16384;  // the LinkModule*
inline constexpr uint32_t module_call_end = 16385;    // the LinkModule*
}  // namespace kernel_message

// Sends one message; the answer is returned (the runtime ignores the answers
// of the messages it sends). An empty sink drops every message.
using KernelMessageSink = std::function<uint32_t(uint32_t code, void* arg)>;
