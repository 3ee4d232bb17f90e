// Text printer of ipc::Value for diagnostics: scalars on one line each,
// containers between braces, one level of indentation (one blank) per level
// of nesting. operator<< itself is declared in value.h; the helpers here
// are what it is built from. Values nested deeper than kMaxValueDepth containers
// make the printer throw ipc::Exception instead of recursing further.
#pragma once

#include <ostream>
#include <string>

#include "ipc/value.h"

namespace ipc {

// A value together with the indentation depth at which it is printed.
struct ValTabulator {
    int depth;
    const Value& value;
};

std::ostream& operator<<(std::ostream& os, const ValTabulator& v);

// Prints array elements and struct members one level deeper than depth.
struct StructPrinter {
    std::ostream& os;
    int depth;
    void operator()(const Value& element) const;
    void operator()(const std::string& key, const Value& member) const;
};

// Prints one value to standard output.
void print_ipc_value_(const Value& value);

}  // namespace ipc
