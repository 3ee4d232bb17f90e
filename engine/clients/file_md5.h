// MD5 digest of an open file's remaining contents as 32 upper-case
// hexadecimal digits. Safe from any thread on distinct descriptors.
#ifndef QIV_CLIENTS_FILE_MD5_H
#define QIV_CLIENTS_FILE_MD5_H

#include <cstddef>
#include <cstdint>

namespace ScanDaemon {

// Reads `fd` from its current offset to its end in blocks of 8,192 bytes and
// writes the digest and a terminating zero to `out`. Returns 0; 0x80000008
// when `out_size` is below 34 or the file cannot be read.
std::uint32_t file_md5_hex(int fd, char* out, std::size_t out_size);

}  // namespace ScanDaemon

#endif
