// The file forms of the checksums: they read the whole file through the
// local file layer, without a log.
#include "engine/checksums.h"
#include "engine/update_result.h"
#include "support/local_file.h"

namespace VRUPD {

bool calcFileCrc32(const STRING& path, uint32_t& out) {
    out = 0;
    std::vector<uint8_t> content;
    if (!isSuccess(LocalFile(path, nullptr).read(content))) return false;
    out = crc32(content.data(), static_cast<uint32_t>(content.size()), 0);
    return true;
}

bool calcFileMD5(const STRING& path, std::vector<uint8_t>& out) {
    std::vector<uint8_t> content;
    if (!isSuccess(LocalFile(path, nullptr).read(content))) return false;
    out.assign(16, 0);
    calcMD5(content.data(), static_cast<uint32_t>(content.size()), out.data());
    return true;
}

}  // namespace VRUPD
