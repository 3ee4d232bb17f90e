// The maker's update servers (sites): the site record, the signed sites file
// and its reader, the built-in list of ten servers, the weighted random order
// and the selection of URLs for the host's region. Everything traces through
// the engine's log when one is attached and throws nothing outward. One
// thread: the random generator is process-wide.
#ifndef QIV_UPDATER_TRANSPORT_SITES_H
#define QIV_UPDATER_TRANSPORT_SITES_H

#include <cstdint>
#include <string>
#include <vector>

#include "engine/log.h"
#include "engine/updater_settings.h"
#include "support/STRING.h"
#include "support/lax.h"

namespace VRUPD {

struct SiteDescription {
    std::string region;                // the region attribute as written
    STRING url;                        // required in the sites file
    int32_t weight = 0;                // at least 1 once read
    STRING diffUrl = "diffs/";         // the difference folder
    std::vector<std::string> regions;  // `region` split into names

    // The site's trace text.
    std::string describe() const;
};

using SiteList = std::vector<SiteDescription>;
using UrlList = std::vector<STRING>;

// Appends the sites of the file; when the file cannot be used and
// `fallback` is set, appends the built-in sites instead (answering true).
bool getSiteList(SiteList& out, const STRING& path, bool oldFormat, Log* log, bool fallback);
// Reads, checks ("signature 5" on the very bytes parsed) and parses the
// sites file. Sites appended before a failure stay in `out`.
bool readSitesXml(SiteList& out, UpdatePeriod& period, const STRING& path, bool oldFormat,
                  Log* log);
// Appends the built-in sites, their region names split.
void appendBuiltinSites(SiteList& out, Log* log);
// The ten built-in entries, built afresh; their `regions` are empty.
SiteList builtinSiteList();
// Replaces `urls` by the URLs of the sites of `localRegion` first, then the
// others, each group in weighted random order.
void selectSitesByRegion(const SiteList& sites, const std::string& localRegion, UrlList& urls,
                         Log* log);
// Reorders the sites at random, a heavier site tending to come earlier.
void orderSitesByWeight(SiteList& sites);
// Appends one built-in URL chosen by the clock.
void addBuiltinSources(UrlList& urls);
// Some entry equals `name`, ASCII letters compared without case.
bool regionListContains(const std::vector<std::string>& list, const std::string& name);
// Replaces `list` by the non-empty pieces of `text` cut at "," and " ".
void splitRegionList(const std::string& text, std::vector<std::string>& list);

// The generator of orderSitesByWeight: values 0 to 2147483647. Null (the
// default) is the C library's generator, reseeded from the clock at every
// ordering. Tests install their own.
using SiteRandom = int32_t (*)();
void setSiteRandom(SiteRandom random);

// The host names of the built-in list: ten "host[:port]" texts, the five
// HTTP servers then the five FTP servers. "QIV_UPD_SITE_HOSTS" in the
// environment (ten texts separated by commas or blanks) replaces the five
// names the build was configured with.
std::vector<std::string> builtinSiteHosts();

class SitesXmlReader {
public:
    SitesXmlReader(SiteList& out, UpdatePeriod& period, bool oldFormat, Log* log);

    bool parse(LAX::Xml& xml, int level);
    void startElement(const std::string& name, const LAX::AttributeList& attributes);
    void endElement();
    void readSite(const LAX::AttributeList& attributes);

private:
    SiteList& out_;
    UpdatePeriod& period_;
    bool oldFormat_;
    Log* log_;
    std::string current_;
    std::vector<std::string> stack_;
    int skipDepth_ = 0;
};

}  // namespace VRUPD

#endif
