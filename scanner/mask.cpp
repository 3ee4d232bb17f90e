#include "scanner/mask.h"

namespace {

// Matches a set starting at mask[m] == '['; on success sets `next` to the
// index after the closing ']'. A set without its ']' matches nothing.
bool match_set(char c, const std::string& mask, std::size_t m, std::size_t& next) {
    std::size_t i = m + 1;
    bool negate = false;
    if (i < mask.size() && mask[i] == '^') {
        negate = true;
        ++i;
    }
    bool found = false;
    bool first = true;
    while (i < mask.size() && (first || mask[i] != ']')) {
        char lo = mask[i];
        if (i + 2 < mask.size() && mask[i + 1] == '-' && mask[i + 2] != ']') {
            char hi = mask[i + 2];
            if (static_cast<unsigned char>(c) >= static_cast<unsigned char>(lo) &&
                static_cast<unsigned char>(c) <= static_cast<unsigned char>(hi))
                found = true;
            i += 3;
        } else {
            if (c == lo) found = true;
            ++i;
        }
        first = false;
    }
    if (i >= mask.size()) return false;
    next = i + 1;
    return found != negate;
}

// Matches one mask element at mask[m] against text[t]; sets `next` to the
// index of the following element.
bool match_one(const std::string& text, std::size_t t, const std::string& mask, std::size_t m,
               std::size_t& next) {
    char mc = mask[m];
    if (mc == '?') {
        next = m + 1;
        return true;
    }
    if (mc == '[') return match_set(text[t], mask, m, next);
    if (mc == '\\' && m + 1 < mask.size()) ++m;
    next = m + 1;
    return text[t] == mask[m];
}

// Two-pointer matching with backtracking to the last star only: a later
// star supersedes an earlier one, so the work stays bounded by the product
// of the lengths whatever the mask.
bool match_from(const std::string& text, const std::string& mask) {
    std::size_t t = 0, m = 0;
    std::size_t star_m = std::string::npos, star_t = 0;
    while (t < text.size()) {
        std::size_t next = 0;
        if (m < mask.size() && mask[m] == '*') {
            star_m = ++m;
            star_t = t;
        } else if (m < mask.size() && match_one(text, t, mask, m, next)) {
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
