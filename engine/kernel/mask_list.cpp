/*
 * Stores name masks in a normal form and decides by them whether a name is selected. Masks are
 * rewritten and lower-cased once, in mask_list_add; names get the same lower-casing at each
 * comparison in name_matches_masks, so mask_match itself can compare bytes exactly. name_selected
 * combines the two lists with the option bits.
 */
#include "kernel/mask_list.h"

#include <cstring>

namespace qivkernel {

// Setting the bit also changes some characters that are not letters, such as "_" (0x5F) to 0x7F,
// so a mask and a name compare correctly only if both went through here.
void lower_case_tail(std::string& text) {
    for (size_t i = 1; i < text.size(); ++i) text[i] = static_cast<char>(text[i] | 0x20);
}

int mask_list_add(MaskList& list, const char* mask) {
    if (mask == nullptr || *mask == '\0') {
        list.clear();
        return 0;
    }
    std::string copy(mask);
    // Has to run before the lower-casing, which turns a backslash (0x5C) into 0x7C. "readme.*"
    // becomes "readme**", and mask_match treats the two stars as one.
    for (size_t i = 0; i + 1 < copy.size(); ++i) {
        if (copy[i] != '.' || copy[i + 1] != '*') continue;
        const char after = i + 2 < copy.size() ? copy[i + 2] : '\0';
        if (after == '\0' || after == '/' || after == '\\') copy[i] = '*';
    }
    lower_case_tail(copy);
    list.push_back(std::move(copy));
    return static_cast<int>(list.size());
}

namespace {

// Matches one class starting at mask[0] == '['. Sets `end` to the position
// after the closing ']'. Returns -1 for an unterminated class, else 0 or 1.
int match_class(unsigned char c, const char* mask, const char** end) {
    const char* p = mask + 1;
    bool negate = false;
    if (*p == '!') {
        negate = true;
        ++p;
    }
    bool hit = false;
    while (*p != ']') {
        if (*p == '\0') return -1;
        const unsigned char lo = static_cast<unsigned char>(*p);
        // A "-" directly before the closing bracket is no range: "[a-]" accepts "a" or "-".
        if (p[1] == '-' && p[2] != ']' && p[2] != '\0') {
            const unsigned char hi = static_cast<unsigned char>(p[2]);
            if (c >= lo && c <= hi) hit = true;
            p += 3;
        } else {
            if (c == lo) hit = true;
            ++p;
        }
    }
    *end = p + 1;
    return hit != negate ? 1 : 0;
}

}  // namespace

// For "abcbc" and "*bc" the first "bc" leaves text over, so the star absorbs more until the last
// "bc" ends both strings.
bool mask_match(const char* text, const char* mask) {
    // Greedy matching with one backtrack point: the last "*" seen and the text
    // position it has absorbed up to. Linear in practice, never recursive.
    const char* star_mask = nullptr;
    const char* star_text = nullptr;
    for (;;) {
        if (*mask == '*') {
            while (*mask == '*') ++mask;
            if (*mask == '\0') return true;
            star_mask = mask;
            star_text = text;
            continue;
        }
        bool ok = false;
        const char* next_mask = mask + 1;
        if (*mask == '\0') {
            if (*text == '\0') return true;
        } else if (*text != '\0') {
            if (*mask == '?') {
                ok = true;
            } else if (*mask == '[') {
                const int r = match_class(static_cast<unsigned char>(*text), mask, &next_mask);
                if (r < 0) return false;
                ok = r == 1;
            } else {
                ok = *mask == *text;
            }
        }
        if (ok) {
            ++text;
            mask = next_mask;
            continue;
        }
        // Without a star there is nothing to retry; the end test keeps star_text from moving past
        // the terminator.
        if (star_mask == nullptr || *star_text == '\0') return false;
        text = ++star_text;
        mask = star_mask;
    }
}

bool name_matches_masks(const char* entry_name, const char* object_name, const MaskList& list) {
    if (entry_name == nullptr) return false;
    std::string entry(entry_name);
    // A null object name becomes an empty string, which equals no mask stored by mask_list_add,
    // since those are not empty.
    std::string object(object_name != nullptr ? object_name : "");
    lower_case_tail(entry);
    lower_case_tail(object);
    for (const std::string& mask : list) {
        if (mask == object || mask_match(entry.c_str(), mask.c_str())) return true;
    }
    return false;
}

bool name_selected(const char* entry_name, const char* object_name, uint32_t options,
                   const MaskList& exclusions, const MaskList& programs) {
    if ((options & 0x10) != 0 && name_matches_masks(entry_name, object_name, exclusions))
        return false;
    // In this mode an empty program list or a null entry name selects nothing.
    if ((options & 0xF) == 3) return name_matches_masks(entry_name, object_name, programs);
    return true;
}

}  // namespace qivkernel
