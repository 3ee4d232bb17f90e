// Update sources and the ordered source list of a run. A source is where the
// update files are fetched: the maker's servers, a URL or folder the user
// configured, or an administration server. The list keeps each source once,
// in the order added, with a cursor on the current source; walking it can
// pass over the sources reached through the proxy once the proxy turns out
// unreachable. Values; one thread.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/log.h"
#include "support/STRING.h"

namespace VRUPD {

using UpdateSourceType = int32_t;
enum : UpdateSourceType {
    NoSource = 0,
    ControlCenterSource = 1,
    VendorSource = 2,
    UserUrlSource = 3,
    ControlCenterMasterSource = 4,
};

// "no", "ControlCenter", "Velmor Laboratory", "user defined URL",
// "ControlCenter Master"; "undefined source type " and the value otherwise.
STRING sourceTypeToString(UpdateSourceType type);

// Where the files lie on a source: under their records' server folders, all
// in the source's root folder, or in the root because the product substituted
// the primary index.
enum SourceStructure : int32_t {
    kStructureDirectoried = 0,
    kStructurePlain = 1,
    kStructurePlainForced = 2,
};

struct UpdateSource {
    // Stores `url` as given and `diffFolder` in folder form.
    UpdateSource(const STRING& url, UpdateSourceType type, bool useProxy, const STRING& diffFolder,
                 int32_t structure);

    // All five fields equal; texts byte by byte.
    bool operator==(const UpdateSource& other) const;
    bool isVendorSource() const { return type == VendorSource; }
    // One line for traces: the type text, the URL with its password shown as
    // "***", whether a network source uses the proxy, the difference folder.
    STRING describe() const;

    STRING url;
    UpdateSourceType type;
    bool useProxy;
    STRING diffFolder;
    int32_t structure;
};

class UpdateSourceList {
public:
    // `log` is borrowed, may be null, and receives the skip traces of next().
    explicit UpdateSourceList(Log* log) : log_(log) {}

    // Appends the source unless an equal one is listed: the URL in folder
    // form, the proxy flag kept only for a network URL, structure 0. The
    // cursor does not move.
    void add(UpdateSourceType type, const STRING& url, bool useProxy, const STRING& diffFolder);
    bool empty() const { return sources_.empty(); }
    const std::vector<UpdateSource>& sources() const { return sources_; }

    bool hasCurrent() const { return currentIndex_ < sources_.size(); }
    // Copies the current source; false, `source` untouched, without one.
    bool current(UpdateSource& source) const;
    // 0 without a current source.
    int32_t currentStructure() const;
    // Nothing without a current source.
    void setCurrentStructure(int32_t structure);
    void disableProxyForCurrent();
    // A current source exists and is not the maker's.
    bool currentIsNotVendor() const;

    // The first source becomes current; with `skipProxy` the sources that
    // use the proxy are passed over as next() does.
    void first(bool skipProxy);
    // Moves on by one; with `skipProxy` also past every source that uses the
    // proxy, tracing "Source skipped, because it uses proxy server: %s".
    void next(bool skipProxy);

    // One line per source, each `indent` followed by its description, joined
    // by line feeds (none after the last); empty for an empty list.
    STRING describe(const STRING& indent) const;

private:
    void traceSkipped() const;

    std::vector<UpdateSource> sources_;
    uint32_t currentIndex_ = 0;
    Log* log_;
};

}  // namespace VRUPD
