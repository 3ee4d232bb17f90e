/*
 * Turns the sections of the file into ApplicationInfo records: a section line opens a new record,
 * and the keys after it fill that last one.
 */
#include "program/install_info.h"

#include "program/texts.h"

namespace renewix {

void InstallInfo::onSection(const std::string& name) {
    // A "[]" line adds no record; readFile refuses keys under it, so onKey finds a record to fill.
    if (!name.empty()) applications.emplace_back();
}

void InstallInfo::onKey() {
    ApplicationInfo& application = applications.back();
    if (key == text::kKeyId)
        application.ID = intValue(0, 100000);
    else if (key == text::kKeyDefaultConfig)
        application.DEFAULTCONFIG = value;
    else if (key == text::kKeyVersion)
        application.VERSION = value;
    else if (key == text::kKeyName)
        application.NAME = value;
}

bool loadInstallInfo(InstallInfo& info, const std::string& path) {
    info.applications.clear();
    if (!info.readFile(path)) return false;
    return !info.applications.empty();
}

}  // namespace renewix
