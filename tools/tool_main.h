// The main() of the broker's test tools: runs the tool's body and turns an
// escaping exception into a line "<tool>: <what>" on standard error.
#pragma once

#include <exception>
#include <iostream>

namespace tools {

// What `body` returns; 1 when it throws.
inline int run_tool(const char* name, int (*body)(int, char**), int argc, char** argv) {
    try {
        return body(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << name << ": " << e.what() << "\n";
        return 1;
    }
}

}  // namespace tools
