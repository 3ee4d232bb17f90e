// Feeds arbitrary bytes to the INI reader as a file, then walks the tree and
// reads every key through the typed getters: nothing may crash or leak,
// whatever the file holds.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/config_ini.h"
#include "config/params_iter.h"
#include "config/schema.h"

namespace {

void read_all(VRPARAM::ParamsIter& it) {
    std::vector<std::string> names;
    it.params->names(names);
    for (const std::string& name : names) {
        if (name.empty()) continue;
        // A key given once has only element 0, so the higher indexes also try the path past the
        // end.
        for (int32_t index = 0; index < 3; ++index) {
            // Each getter has its own try block, so an error from one does not keep the others
            // from running on the same key.
            try {
                it.get_int(name.c_str(), "0", index);
            } catch (const QivConfig::ConfigError&) {
            }
            try {
                it.get_double(name.c_str(), "0", index);
            } catch (const QivConfig::ConfigError&) {
            }
            try {
                it.get_bool_list(name.c_str(), "1", index);
            } catch (const QivConfig::ConfigError&) {
            }
            try {
                it.get_action(name.c_str(), "", index);
            } catch (const QivConfig::ConfigError&) {
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = memfd_create("ini", MFD_CLOEXEC);
    if (fd < 0) return 0;
    // An empty input skips the write and is still parsed, as an empty file.
    if (size && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    // Opening through /proc gives the reader a new file description at offset 0, while fd itself
    // stands at the end after the write.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    try {
        // Naming the file twice sends the second pass through a fresh tree and the merge.
        QivConfig::ConfigIni ini(std::list<std::string>{path, path});
        ini.read();
        VRPARAM::ParamsIter it(ini.params());
        // Reads the cursor's starting position before the first next(), which would otherwise be
        // passed over.
        read_all(it);
        while (true) {
            it.next();
            if (it.at_end()) break;
            read_all(it);
        }
        QivConfig::check_schema(*ini.params(), {{"s", {{"k", true}}}, {"", {{"a", false}}}});
    } catch (const QivConfig::ConfigError&) {
    } catch (const VRPARAM::Error&) {
    }
    close(fd);
    return 0;
}
