// Bounds on what a peer can make the broker keep: task parameters, schedule
// task information and the callers' own values ("ext", a run argument of a
// schedule entry, the updater's "on_start"). Every such value is measured
// before it is stored and refused with a clear text when it is too large, so
// that what one user holds, and every answer and event built from it, stays
// bounded.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "ipc/value.h"

namespace mw {

// On-demand task parameters, and a schedule entry's task information.
inline constexpr std::size_t kMaxTaskBytes = 64 * 1024;
// A caller's own value ("ext", a run argument, "on_start").
inline constexpr std::size_t kMaxOwnValueBytes = 16 * 1024;
// One path, folder or name mask (PATH_MAX without its NUL).
inline constexpr std::size_t kMaxPathBytes = 4095;

// The size of a value: 8 bytes for every value, array element and struct
// member, plus the bytes of its texts, binary data and member names. Counting
// stops once the sum passes `most`: the result is then some sum above `most`.
std::size_t valueBytes(const ipc::Value& value, std::size_t most);

// Throws ipc::Exception "<what> is too large, at most <most> bytes" when the
// value's size is above `most`.
void checkValueBytes(const ipc::Value& value, std::size_t most, const std::string& what);

// Throws ipc::Exception "<what> is too long, at most 4095 bytes" for a longer
// text.
void checkPathBytes(const std::string& path, const std::string& what);

}  // namespace mw
