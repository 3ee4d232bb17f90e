// QivEngineError: the one failure of the engine services and of the engine
// clients above them, a code and a text (empty for most codes). Thrown by
// value, caught by reference.
#pragma once

#include <string>
#include <utility>

class QivEngineError {
public:
    explicit QivEngineError(int code) : code_(code) {}
    QivEngineError(int code, std::string text) : code_(code), text_(std::move(text)) {}
    int code() const { return code_; }
    const std::string& text() const { return text_; }

private:
    int code_;
    std::string text_;
};
