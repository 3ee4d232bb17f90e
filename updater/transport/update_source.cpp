/*
 * Turns update sources into values that can be compared and printed, and walks an ordered list of
 * them with one index. URLs and difference folders are normalized on the way in, so comparison and
 * traces work on one form. The index runs from 0 to the list size, and the size itself means that
 * no source is current; the accessors test this before they touch the vector. The proxy flag is
 * looked at only when the index moves, so clearing it on an entry affects later moves.
 */
#include "transport/update_source.h"

#include <algorithm>
#include <string>

#include "support/url.h"
#include "transport/path.h"

namespace VRUPD {

STRING sourceTypeToString(UpdateSourceType type) {
    switch (type) {
        case NoSource:
            return "no";
        case ControlCenterSource:
            return "ControlCenter";
        case VendorSource:
            return "Velmor Laboratory";
        case UserUrlSource:
            return "user defined URL";
        case ControlCenterMasterSource:
            return "ControlCenter Master";
        default:
            // The type is a plain int32_t, so a value outside the enumerators can arrive here: 7
            // gives "undefined source type 7".
            return STRING("undefined source type ") + std::to_string(type);
    }
}

UpdateSource::UpdateSource(const STRING& url, UpdateSourceType type, bool useProxy,
                           const STRING& diffFolder, int32_t structure)
    : url(url), type(type), useProxy(useProxy), diffFolder(diffFolder), structure(structure) {
    // The parameter of the same name hides the member, so `this->` is needed to change the stored
    // copy.
    normalizePath(this->diffFolder);
}

bool UpdateSource::operator==(const UpdateSource& other) const {
    return url == other.url && type == other.type && useProxy == other.useProxy &&
           diffFolder == other.diffFolder && structure == other.structure;
}

STRING UpdateSource::describe() const {
    // The URL may carry the source's password: only its shown form is traced.
    STRING text = sourceTypeToString(type) + " " + shownUrl(url);
    if (isNetworkUrl(type, url)) text += useProxy ? ", proxy enabled" : ", proxy disabled";
    return text + ", difference path '" + diffFolder + "'";
}

void UpdateSourceList::add(UpdateSourceType type, const STRING& url, bool useProxy,
                           const STRING& diffFolder) {
    STRING folder = url;
    normalizePath(folder);
    // The comparison below uses the finished value. The proxy flag is dropped first for a URL that
    // is not a network one, so a folder given with and without the proxy yields equal values.
    const UpdateSource source(folder, type, useProxy && isNetworkUrl(type, folder), diffFolder,
                              kStructureDirectoried);
    if (std::find(sources_.begin(), sources_.end(), source) == sources_.end())
        sources_.push_back(source);
}

bool UpdateSourceList::current(UpdateSource& source) const {
    if (!hasCurrent()) return false;
    source = sources_[currentIndex_];
    return true;
}

int32_t UpdateSourceList::currentStructure() const {
    return hasCurrent() ? sources_[currentIndex_].structure : 0;
}

void UpdateSourceList::setCurrentStructure(int32_t structure) {
    if (hasCurrent()) sources_[currentIndex_].structure = structure;
}

void UpdateSourceList::disableProxyForCurrent() {
    if (hasCurrent()) sources_[currentIndex_].useProxy = false;
}

bool UpdateSourceList::currentIsNotVendor() const {
    return hasCurrent() && sources_[currentIndex_].type != VendorSource;
}

void UpdateSourceList::first(bool skipProxy) {
    currentIndex_ = 0;
    if (skipProxy && hasCurrent() && sources_[currentIndex_].useProxy) {
        // The first source is skipped as well: it gets its trace like the others.
        traceSkipped();
        // next() begins by stepping off the source just traced. With the list proxy, proxy,
        // direct, indexes 0 and 1 are traced and 2 becomes current.
        next(true);
    }
}

void UpdateSourceList::next(bool skipProxy) {
    for (;;) {
        // The index stops at the list size, so further calls at the end change nothing. A source
        // added at that point takes this index and becomes current.
        if (hasCurrent()) ++currentIndex_;
        if (!hasCurrent() || !skipProxy || !sources_[currentIndex_].useProxy) return;
        traceSkipped();
    }
}

void UpdateSourceList::traceSkipped() const {
    if (log_)
        log_->print("Source skipped, because it uses proxy server: %s",
                    sources_[currentIndex_].describe().c_str());
}

STRING UpdateSourceList::describe(const STRING& indent) const {
    STRING text;
    for (size_t i = 0; i < sources_.size(); ++i) {
        if (i > 0) text += "\n";
        text += indent + sources_[i].describe();
    }
    return text;
}

}  // namespace VRUPD
