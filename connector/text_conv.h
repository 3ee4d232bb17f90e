// Conversions between the broker's narrow strings and binary values and the
// administration system's wide strings. Narrow text is multibyte in the
// process's current locale. Thread-safe (no shared state).
#pragma once

#include <string>

#include "ipc/binary.h"

// Text the locale cannot represent ends the result: the result is the text
// before the first such character.
std::wstring string2wstring(const std::string& text);
std::string wstring2string(const std::wstring& text);
std::string wstring2string(const wchar_t* text);  // null gives ""

// The wide characters' memory image: 4 bytes each, host order.
ipc::Binary wstring2binary(const std::wstring& text);
// The reverse; throws std::bad_cast when the size is not a multiple of 4.
std::wstring binary2wstring(const ipc::Binary& bytes);
