// QivEngineError: how the monitor-side engine services report a failure, a
// code and a text (empty for most codes).
#pragma once

#include <exception>
#include <string>
#include <utility>

class QivEngineError : public std::exception {
public:
    QivEngineError(int code, std::string text) : code_(code), text_(std::move(text)) {}
    int code() const { return code_; }
    const std::string& text() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    int code_;
    std::string text_;
};
