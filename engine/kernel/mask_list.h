// Name masks of the kernel: the exclusion masks (objects the host does not
// want checked) and the program masks (names that count as programs in
// option mode 3).
//
// Masks are glob patterns: "*" any run, "?" one character, "[...]" a class
// with "!" for negation and "a-z" ranges. Masks and names are compared after
// the platform's lower-casing, which leaves the first character alone. Not
// thread-safe; the lists belong to the kernel object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qivkernel {

using MaskList = std::vector<std::string>;

// Adds a copy of `mask` to `list` and returns the new count. A null or empty
// mask empties the list and returns 0. A "." followed by "*" and then the end,
// "/" or "\" is turned into "*", so that "readme.*" also matches "readme".
int mask_list_add(MaskList& list, const char* mask);

// Whether `text` matches the (already stored) mask as a whole.
bool mask_match(const char* text, const char* mask);

// Whether the entry name matches one of the masks, or a mask equals the
// object's own name. False for a null name.
bool name_matches_masks(const char* entry_name, const char* object_name, const MaskList& list);

// The selection rule of the object options: option bit 0x10 skips names that
// match an exclusion mask; option mode 3 (low four bits) keeps only names
// that match a program mask; everything else is selected.
bool name_selected(const char* entry_name, const char* object_name, uint32_t options,
                   const MaskList& exclusions, const MaskList& programs);

// The platform's lower-casing: every character after the first gets bit 0x20.
void lower_case_tail(std::string& text);

}  // namespace qivkernel
