// Name masks and folder matching of the walk's filter. Pure functions.
#ifndef QIV_SCANNER_MASK_H
#define QIV_SCANNER_MASK_H

#include <string>

// Whether text matches mask: "*" any run (also none), "?" one character,
// "\" makes the next mask character literal, "[...]" a set ("^" first
// negates; "]" or "-" first is a member; "a-z" a range). Case-sensitive.
bool matchMask(const std::string& text, const std::string& mask);

// Whether path lies in folder on whole path components: path equals folder,
// or continues it with a "/" ("/tmp" holds "/tmp/x" but not "/tmpX"). A
// folder ending in "/" holds everything below it.
bool path_in_folder(const std::string& path, const std::string& folder);

#endif
