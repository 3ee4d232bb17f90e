// The settings synchronizer: the one section "monitor" of the product's
// settings, mapped onto the broker's monitor settings ("root-monitor-get",
// "root-monitor-set") and the statistics option "mon_permanent", which says
// whether the monitor is meant to run. Reading the section also starts or
// stops the monitor to match that option.
//
// Thread-safety: the agent may call from any thread. The broker's values
// that the section does not show (the hash type, the exact name of the
// bases set) are kept under a lock of their own.
#pragma once

#include <mutex>
#include <string>

#include "parts.h"
#include "vrconn.h"

namespace CONNTSTDLL {

class SettingsSync : public SettingsSynchronizerBaseImpl<VRCONN::SettingsSynchronizer> {};

class SettingsSynchronizerImpl : public SettingsSync {
public:
    // list := the one section name "monitor".
    void GetSectionsList(VRSTD::CCWSTRARR& list) override;
    // *ppSettings := the sixteen values of "monitor" (one reference). Null
    // or empty section: 1187 "szwSection"; null ppSettings: 1187
    // "ppSettings"; another section: 1186. A broker that cannot be reached
    // or answers amiss leaves *ppSettings null without error.
    void GetSection(const wchar_t* section, VRPAR::Params* ignored,
                    VRPAR::Params** ppSettings) override;
    // Writes "monitor"; *ppUnsuported := a new Params with the values of
    // data the section does not know (of another section: all of them, and
    // nothing is sent). Argument errors are 1187 ("szwSection", "pData_",
    // "ppUnsuported", or the name of a missing or mistyped value, before
    // anything is sent); a refusal by the broker or a failed exchange is
    // 1186, and then "mon_permanent" is left as it was.
    void PutSection(const wchar_t* section, VRPAR::Params* data,
                    VRPAR::Params** ppUnsuported) override;
    // Does nothing.
    void DeleteSection(const wchar_t* section) override;

private:
    // What the broker last said of the values the agent does not see.
    struct Kept {
        std::string hash_type;    // "hash_type"; empty: not read yet
        std::string avbases_set;  // "avbases_set" as the broker names it
    };
    Kept kept() const;
    void keep(const Kept& values);

    mutable std::mutex kept_mtx_;
    Kept kept_;
};

}  // namespace CONNTSTDLL
