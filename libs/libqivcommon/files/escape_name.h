// Names as lines of text: a file name may hold any byte but "/" and NUL, so
// a newline or tab in it would forge a line of a list file or split the
// fields of a report line. Control characters and the backslash are written
// as escapes, as `ls -b` shows them: \a \b \t \n \v \f \r, \\ and \ooo
// (three octal digits) for the other control characters and DEL. Other bytes
// (spaces and UTF-8 included) stay as they are.
#ifndef QIV_FILES_ESCAPE_NAME_H
#define QIV_FILES_ESCAPE_NAME_H

#include <string>
#include <string_view>

std::string escape_name(std::string_view name);

#endif
