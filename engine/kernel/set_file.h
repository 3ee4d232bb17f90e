// Reader of set files: the text files that list the base files of a set.
//
// Lines end with CR, LF, CR LF, LF CR or NUL. "; VERDICTS=" followed by a
// hexadecimal number sets the verdicts byte; other lines beginning with ";"
// are comments; lines beginning with a blank and empty lines are ignored;
// every other line names a base file relative to the set file's folder.
// Pure functions over a byte buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qivkernel {

inline constexpr char kVerdictsPrefix[] = "; VERDICTS=";

// Reads one line at `pos` the way the kernel's text-line reader does: at most
// size - 1 bytes; the line ends at the first CR, LF or NUL, and a directly
// following CR or LF is taken with it. Returns the bytes taken (0 at the end
// of the data); `line` receives the line without its end.
size_t read_text_line(const uint8_t* data, size_t data_size, size_t pos, size_t size,
                      std::string& line);

struct SetFileContents {
    std::vector<std::string> bases;  // base file names, in order, as written
    uint8_t verdicts = 0;
};

// Parses a whole set file. `room` is the number of bytes a line may take
// (512 less the length of the set file's folder part); a longer line is cut
// there and its rest read as the next line.
SetFileContents parse_set_file(const uint8_t* data, size_t size, size_t room);

}  // namespace qivkernel
