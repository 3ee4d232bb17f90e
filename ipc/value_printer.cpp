/*
 * Prints a value by mutual recursion between the ValTabulator operator<< and StructPrinter. The
 * operator writes the indentation and any scalar itself; for a container it hands its depth to a
 * StructPrinter, which sends each child back to the operator one level deeper. The depth carried
 * along sets the indentation and also bounds the recursion.
 */
#include "ipc/value_printer.h"

#include <algorithm>
#include <ctime>
#include <iostream>

namespace ipc {
namespace {

void print_time(std::ostream& os, long t) {
    const std::time_t when = static_cast<std::time_t>(t);
    char buf[64];
    // ctime_r answers null for years it cannot format; print the number then.
    if (::ctime_r(&when, buf) == nullptr) {
        os << t;
        return;
    }
    // ctime_r ends its text with a newline, which is trimmed here because the caller ends the line
    // itself.
    std::string text(buf);
    const auto first = text.find_first_not_of(" \t\n\r");
    const auto last = text.find_last_not_of(" \t\n\r");
    os << (first == std::string::npos ? std::string() : text.substr(first, last - first + 1));
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const Value& value) {
    return os << ValTabulator{0, value};
}

void StructPrinter::operator()(const Value& element) const {
    os << ValTabulator{depth + 1, element};
}

void StructPrinter::operator()(const std::string& key, const Value& member) const {
    // The member's value brings its own indentation after the arrow, so an int 5 named a in a
    // top-level struct prints as " a ->  5", with two blanks before the 5.
    os << std::string(static_cast<std::size_t>(depth + 1), ' ') << key << " -> "
       << ValTabulator{depth + 1, member};
}

std::ostream& operator<<(std::ostream& os, const ValTabulator& v) {
    const Value& value = v.value;
    os << std::string(static_cast<std::size_t>(v.depth), ' ');
    switch (value.my_type()) {
        // Both give a line of indentation only, so a binary value's bytes do not appear in the
        // output.
        case Value::VT_EMPTY:
        case Value::VT_BINARY:
            break;
        case Value::VT_BOOL:
            os << (static_cast<bool>(value) ? "true" : "false");
            break;
        case Value::VT_INT:
            os << static_cast<int>(value);
            break;
        case Value::VT_TIMET:
            print_time(os, static_cast<long>(value));
            break;
        case Value::VT_INT64:
            os << static_cast<long long>(value) << "L";
            break;
        case Value::VT_DOUBLE:
            os << static_cast<double>(value);
            break;
        case Value::VT_STRING:
            os << '"' << value.as_string() << '"';
            break;
        // A top-level container has depth 0, so the 64th nested one still prints, at depth 63, and
        // the next throws. Text written before the throw stays in the stream.
        case Value::VT_ARRAY:
        case Value::VT_STRUCT: {
            // Nesting depth counts containers only; scalars sit one level deeper.
            if (v.depth >= kMaxValueDepth) throw Exception("Value nested too deep to print");
            os << "{" << std::endl;
            StructPrinter printer{os, v.depth};
            if (value.is_type(Value::VT_ARRAY)) {
                std::for_each(value.as_array().begin(), value.as_array().end(), printer);
            } else {
                std::for_each(value.as_struct().begin(), value.as_struct().end(),
                              Value::EachStructHelperBin<const StructPrinter>{printer});
            }
            os << std::string(static_cast<std::size_t>(v.depth), ' ') << "}" << std::endl
               << std::endl;
            // Returning here skips the shared line end below, as a container has already written
            // its own and a blank line.
            return os;
        }
    }
    os << std::endl;
    return os;
}

void print_ipc_value_(const Value& value) {
    std::cout << value;
}

}  // namespace ipc
