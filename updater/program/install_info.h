// The install information: the shared file in which each installed
// application of the maker has a section (any name) with its "ID",
// "DEFAULTCONFIG", "VERSION" and "NAME". The updater works on the entry whose
// ID is this product's (1046). One thread.
#ifndef QIV_UPDATER_PROGRAM_INSTALL_INFO_H
#define QIV_UPDATER_PROGRAM_INSTALL_INFO_H

#include <cstdint>
#include <string>
#include <vector>

#include "program/key_value_reader.h"

namespace renewix {

struct ApplicationInfo {
    int32_t ID = 0;
    std::string VERSION;
    std::string DEFAULTCONFIG;
    std::string NAME;
};

class InstallInfo : public KeyValueReader {
public:
    // The application sections in file order.
    std::vector<ApplicationInfo> applications;

private:
    friend bool loadInstallInfo(InstallInfo& info, const std::string& path);
    void onSection(const std::string& name) override;
    void onKey() override;
};

// Reads `path` into `info` (its list emptied first). True when the whole
// file was read and it holds at least one application. False when the file
// cannot be opened (errorText: the system's text), a line is bad (errorText
// names it) or no application section was found (errorText untouched).
bool loadInstallInfo(InstallInfo& info, const std::string& path);

}  // namespace renewix

#endif
