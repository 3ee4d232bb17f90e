// A small text notation for ipc::Value, for typing broker requests on a
// command line:
//   i:42  l:1700000000  x:9000000000  d:2.5  b:true  s:text  e:
//   B:aGVsbG8=                       (binary, base64)
//   [v,v,...]                        (array)
//   {key=v,key=v,...}                (struct)
// Text without a known prefix is a string. Inside brackets and braces a
// string ends at ',', ']' or '}'; a backslash takes the next character as it
// is ("s:a\,b").
#pragma once

#include <string>

#include "ipc/value.h"

namespace mwctl {

// Throws std::invalid_argument with a short reason for malformed text.
ipc::Value parse_value(const std::string& text);

}  // namespace mwctl
