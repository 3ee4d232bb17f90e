#include "files/mask.h"

namespace {

bool in_range(char c, char lo, char hi) {
    const auto s = static_cast<signed char>(c);
    return s >= static_cast<signed char>(lo) && s <= static_cast<signed char>(hi);
}

// Matches c against the set that opens at mask[m] == '['; on success sets
// `next` to the index after its closing ']'. Never reads past the mask.
bool match_set(char c, const std::string& mask, std::size_t m, std::size_t& next) {
    std::size_t i = m + 1;
    bool negate = false;
    if (i < mask.size() && mask[i] == '^') {
        negate = true;
        ++i;
    }
    bool found = false;
    bool first = true;
    char previous = 0;
    for (;;) {
        if (i >= mask.size()) return false;
        const char here = mask[i];
        if (!first && here == ']') break;
        if (!first && here == '-' && i + 1 < mask.size() && mask[i + 1] != ']') {
            const char high = mask[i + 1];
            if (in_range(c, previous, high)) found = true;
            previous = high;
            i += 2;
        } else {
            if (c == here) found = true;
            previous = here;
            ++i;
        }
        first = false;
    }
    next = i + 1;
    return found != negate;
}

// Matches one mask element at mask[m] against c; sets `next` to the index
// of the following element.
bool match_one(char c, const std::string& mask, std::size_t m, std::size_t& next) {
    const char mc = mask[m];
    if (mc == '?') {
        next = m + 1;
        return true;
    }
    if (mc == '[') return match_set(c, mask, m, next);
    if (mc == '\\') {
        if (m + 1 >= mask.size()) return false;
        ++m;
    }
    next = m + 1;
    return c == mask[m];
}

// Every element but "*" matches exactly one character, so when a later
// element fails only the last star needs to take one more character: an
// earlier star's choices cannot make the rest match where the last star's
// cannot. Two positions and one remembered star keep the work bounded by
// the product of the lengths.
bool match_from(const std::string& text, const std::string& mask) {
    std::size_t t = 0, m = 0;
    std::size_t star_m = std::string::npos, star_t = 0;
    while (t < text.size()) {
        std::size_t next = 0;
        if (m < mask.size() && mask[m] == '*') {
            star_m = ++m;
            star_t = t;
        } else if (m < mask.size() && match_one(text[t], mask, m, next)) {
            ++t;
            m = next;
        } else if (star_m != std::string::npos) {
            m = star_m;
            t = ++star_t;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == '*') ++m;
    return m == mask.size();
}

}  // namespace

bool matchMask(const std::string& text, const std::string& mask) {
    if (mask == "*") return true;
    return match_from(text, mask);
}

bool path_in_folder(const std::string& path, const std::string& folder) {
    if (folder.empty() || path.compare(0, folder.size(), folder) != 0) return false;
    if (path.size() == folder.size() || folder.back() == '/') return true;
    return path[folder.size()] == '/';
}
