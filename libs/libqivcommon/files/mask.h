// Name masks and folder matching, shared by the on-demand scanner's filter
// and the on-access monitor's path filter, so both programs read their
// "include", "exclude" and folder settings alike. Pure functions; safe
// from any thread.
#ifndef QIV_FILES_MASK_H
#define QIV_FILES_MASK_H

#include <string>

// Whether text matches mask, byte by byte and case-sensitive:
//   "*"     any run of characters, none included; the mask "*" alone
//           matches every text
//   "?"     any one character
//   "\"     the next mask character is compared literally; a "\" that ends
//           the mask matches nothing
//   "[...]" one character of a set: "^" right after "[" negates it; a "]"
//           or "-" in the first place (after the "^" if any) is a member;
//           "x-y" is a range from the previous member to the character after
//           the "-", both included, compared as signed 8-bit values; a "-"
//           before the closing "]" is a member. A set without its closing
//           "]" matches nothing.
// The empty mask matches only the empty text. The cost is bounded by the
// product of the two lengths whatever the mask (no backtracking over
// earlier stars).
bool matchMask(const std::string& text, const std::string& mask);

// Whether path lies in folder on whole path components: path equals folder,
// or continues it with a "/" ("/tmp" holds "/tmp/x" but not "/tmpX"). A
// folder ending in "/" holds everything below it. The empty folder holds
// nothing.
bool path_in_folder(const std::string& path, const std::string& folder);

#endif
