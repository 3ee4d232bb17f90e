#include "ipc/exception.h"

namespace ipc {

Exception::Exception(const std::string& text) : std::runtime_error(text) {}

// Out of line so that the vtable lives in one translation unit.
Exception::~Exception() = default;

}  // namespace ipc
