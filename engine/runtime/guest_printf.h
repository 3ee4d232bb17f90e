// Formatting of a printf call made by base code.
//
// Base code calls the kernel's `_Printf` with a format string and cdecl
// variable arguments in 32-bit stack slots. This formats them the way an
// i386 C library would, reading every string through checked guest memory.
// "%n" is not honoured (it would let the format write to memory); it only
// consumes its argument.
#pragma once

#include <cstddef>
#include <string>

#include "runtime/base_code_cpu.h"

// The text of the call whose format string is argument format_slot and whose
// variable arguments follow it, cut at max_len bytes. A format or "%s" string
// that base code cannot read counts as empty (a null "%s" prints "(null)");
// an argument slot outside readable memory throws BaseCodeFault(bad_argument).
std::string format_guest_printf(const GuestArgs& args, size_t format_slot, size_t max_len);
