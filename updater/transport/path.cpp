/*
 * Splits texts at separator characters and rewrites folder paths by editing one string in place.
 * The normalizing steps depend on their order: slashes are unified first, then doubled ones are
 * collapsed, so that the search for parent steps meets single forward slashes as folder borders.
 * The STRING versions convert and leave the work to the std::string ones.
 */
#include "transport/path.h"

namespace VRUPD {

namespace {

// Position of the first "/.." that is a whole step, or npos.
size_t findParentStep(const std::string& path) {
    // The character behind the dots decides: in "/a/..b/.." position 2 is passed over, because "b"
    // follows, and 6 is returned.
    for (size_t pos = path.find("/.."); pos != std::string::npos; pos = path.find("/..", pos + 1)) {
        if (pos + 3 == path.size() || path[pos + 3] == '/') return pos;
    }
    return std::string::npos;
}

}  // namespace

std::vector<std::string> splitStdString(const std::string& text, const std::string& separators) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start < text.size()) {
        const size_t stop = text.find_first_of(separators, start);
        const size_t end = stop == std::string::npos ? text.size() : stop;
        if (end > start) pieces.push_back(text.substr(start, end - start));
        // Going one past the separator makes neighbours give an empty range, which is dropped:
        // "a,,b" yields "a" and "b".
        start = end + 1;
    }
    return pieces;
}

std::vector<STRING> splitString(const STRING& text, const STRING& separators) {
    std::vector<STRING> pieces;
    for (auto& piece : splitStdString(text.str(), separators.str())) pieces.emplace_back(piece);
    return pieces;
}

void normalizePathString(std::string& path) {
    // A leading pair of back slashes stays, so "\\srv\dir" becomes "\\srv/dir/".
    const size_t keep = path.size() >= 2 && path[0] == '\\' && path[1] == '\\' ? 2 : 0;
    for (size_t i = keep; i < path.size(); ++i)
        if (path[i] == '\\') path[i] = '/';

    for (size_t pos = path.find("//"); pos != std::string::npos; pos = path.find("//", pos)) {
        if (pos > 0 && path[pos - 1] == ':') {
            ++pos;
            continue;
        }
        // The position stays, so a run of three or more is looked at again until one slash is
        // left.
        path.erase(pos, 1);
    }

    for (size_t pos = findParentStep(path); pos != std::string::npos && pos != 0;
         pos = findParentStep(path)) {
        // In "/a/b/../c" the step is at 4 and the slash before it at 2; erasing five characters
        // leaves "/a/c". Without an earlier slash, "a/../b" loses its first five characters and
        // becomes "b".
        const size_t slash = path.rfind('/', pos - 1);
        if (slash != std::string::npos)
            path.erase(slash, pos + 3 - slash);
        else
            path.erase(0, pos + 4);
    }

    if (path.empty() || path.back() != '/') path += '/';
}

void normalizePath(STRING& path) {
    std::string text = path.str();
    normalizePathString(text);
    path = STRING(text);
}

}  // namespace VRUPD
