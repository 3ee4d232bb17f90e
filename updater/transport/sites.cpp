/*
 * Builds the list of update servers and turns it into an ordered list of URLs. getSiteList fills a
 * site list from the signed file, through readSitesXml and SitesXmlReader, or from the built-in
 * table; selectSitesByRegion then groups the sites by region and has orderSitesByWeight shuffle
 * each group. Region matching looks at the split names in `regions`, so these must be filled
 * before selection. The random generator is the state shared across calls.
 */
#include "transport/sites.h"

#include <strings.h>

#include <cstdlib>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <string_view>

#include "engine/update_result.h"
#include "support/local_file.h"
#include "support/signature5.h"

namespace VRUPD {

namespace {

// Deepest element level of the sites file; the outermost element is level 1.
constexpr int kMaxSitesLevel = 20;
constexpr int32_t kRandomMax = 2147483647;

// Null selects the C library's generator.
SiteRandom g_random = nullptr;

struct BuiltinEntry {
    const char* scheme;
    int host;  // index into builtinSiteHosts()
    int32_t weight;
};

// The second column must stay below the number of hosts that builtinSiteHosts returns, since
// builtinSiteList uses it as an index without a check.
constexpr BuiltinEntry kBuiltinEntries[] = {
    {"http://", 0, 30000}, {"http://", 1, 40000}, {"http://", 2, 40000}, {"http://", 3, 10000},
    {"http://", 4, 40000}, {"ftp://", 5, 10000},  {"ftp://", 6, 20000},  {"ftp://", 7, 30000},
    {"ftp://", 8, 30000},  {"ftp://", 9, 30000},
};
constexpr size_t kBuiltinCount = sizeof(kBuiltinEntries) / sizeof(kBuiltinEntries[0]);

// Pieces of `text` cut at every character of `separators`, empty ones left out.
std::vector<std::string> splitAt(const std::string& text, const char* separators) {
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : text) {
        if (std::string_view(separators).find(c) != std::string_view::npos) {
            if (!piece.empty()) pieces.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.empty()) pieces.push_back(piece);
    return pieces;
}

// Joins with a bare comma, which lets describe compare the result with the attribute as written.
std::string joinRegions(const std::vector<std::string>& regions) {
    std::string joined;
    for (size_t i = 0; i < regions.size(); ++i) {
        if (i) joined += ",";
        joined += regions[i];
    }
    return joined;
}

}  // namespace

std::string SiteDescription::describe() const {
    std::string text = "region " + region + ", url '" + url.str() + "', weight " +
                       std::to_string(weight) + ", difference folder '" + diffUrl.str() + "'";
    std::string joined = joinRegions(regions);
    // The split names are shown only when they differ from the raw text: "de,fr" joins back to
    // itself, while "de, fr" joins to "de,fr" and is traced in both forms.
    if (strcasecmp(joined.c_str(), region.c_str()) != 0) text += ", parsed regions " + joined;
    return text;
}

void splitRegionList(const std::string& text, std::vector<std::string>& list) {
    list = splitAt(text, ", ");
}

// "*" has no special meaning here; it matches only an entry that is itself "*".
bool regionListContains(const std::vector<std::string>& list, const std::string& name) {
    for (const std::string& entry : list)
        if (strcasecmp(entry.c_str(), name.c_str()) == 0) return true;
    return false;
}

void setSiteRandom(SiteRandom random) {
    g_random = random;
}

std::vector<std::string> builtinSiteHosts() {
    if (const char* env = std::getenv("QIV_UPD_SITE_HOSTS")) {
        std::vector<std::string> hosts = splitAt(env, ", \t");
        // The environment list counts only as a whole: with nine or eleven names it is ignored and
        // the configured hosts are used.
        if (hosts.size() == kBuiltinCount) return hosts;
    }
    std::vector<std::string> five = splitAt(QIV_UPD_SITE_HOSTS, ", ;\t");
    // Cutting or padding to exactly five makes the joined list ten long, so every index of the
    // built-in table is valid.
    five.resize(5);
    std::vector<std::string> hosts(five);
    // The same five names serve twice, at 0 to 4 for the HTTP entries and at 5 to 9 for the FTP
    // entries.
    hosts.insert(hosts.end(), five.begin(), five.end());
    return hosts;
}

SiteList builtinSiteList() {
    std::vector<std::string> hosts = builtinSiteHosts();
    SiteList list;
    for (const BuiltinEntry& entry : kBuiltinEntries) {
        SiteDescription site;
        site.region = "*";
        site.url = STRING(std::string(entry.scheme) + hosts[size_t(entry.host)]);
        site.weight = entry.weight;
        site.diffUrl = "diffs/";
        list.push_back(site);
    }
    return list;
}

void appendBuiltinSites(SiteList& out, Log* log) {
    if (log) log->print("Using hardcoded source list");
    // Each site is taken as a copy because its region names are filled in before it is appended.
    for (SiteDescription site : builtinSiteList()) {
        // builtinSiteList sets only the raw "*"; without this split selectSitesByRegion would not
        // see these sites as default ones.
        splitRegionList(site.region, site.regions);
        out.push_back(site);
    }
}

void addBuiltinSources(UrlList& urls) {
    SiteList list = builtinSiteList();
    // The clock's seconds modulo the list size pick the entry; weights play no part here.
    urls.push_back(list[size_t(std::time(nullptr)) % list.size()].url);
}

// Draws sites from a pool one by one, each with a chance in proportion to its weight among those
// left. Taking the drawn site out of the pool puts each site into the result exactly once.
void orderSitesByWeight(SiteList& sites) {
    SiteList pool;
    pool.swap(sites);
    if (!g_random) std::srand(unsigned(std::time(nullptr)));
    while (!pool.empty()) {
        // Summed in 64 bits: large weights must not wrap the total.
        uint64_t total = 0;
        for (const SiteDescription& site : pool) total += uint32_t(site.weight);
        int32_t r = g_random ? g_random() : int32_t(std::rand());
        // Scales the random value to 0 up to the total. With weights 10000 and 40000 and a value
        // of 1073741824, the total is 50000 and the pick 25000; the running sums are 10000 and
        // 50000, so the second site is drawn.
        uint64_t pick = uint64_t(static_cast<long double>(total) * r / kRandomMax);
        // The last site is the fallback should rounding put the pick above the final sum.
        size_t chosen = pool.size() - 1;
        uint64_t sum = 0;
        for (size_t i = 0; i < pool.size(); ++i) {
            sum += uint32_t(pool[i].weight);
            if (sum >= pick) {
                chosen = i;
                break;
            }
        }
        sites.push_back(std::move(pool[chosen]));
        // The erase shifts the later sites down, and the total is summed afresh on the next round.
        pool.erase(pool.begin() + std::ptrdiff_t(chosen));
    }
}

// Sites naming the region come first; the "*" sites take that place only when no site names it.
// With A for "de", B for "*" and C for "fr", region "de" puts A ahead of B and C, while region
// "it" puts B ahead of A and C.
void selectSitesByRegion(const SiteList& sites, const std::string& localRegion, UrlList& urls,
                         Log* log) {
    urls.clear();
    // splitRegionList yields no empty names, so an empty region matches no list made by it and the
    // "*" sites come first.
    if (localRegion.empty() && log) log->print("No region specified, going default\n");
    SiteList preferred;
    SiteList rest;
    for (const SiteDescription& site : sites)
        if (regionListContains(site.regions, localRegion)) preferred.push_back(site);
    if (!preferred.empty()) {
        for (const SiteDescription& site : sites)
            if (!regionListContains(site.regions, localRegion)) rest.push_back(site);
    } else {
        for (const SiteDescription& site : sites) {
            if (regionListContains(site.regions, "*"))
                preferred.push_back(site);
            else if (!regionListContains(site.regions, localRegion))
                rest.push_back(site);
        }
    }
    // The groups are shuffled separately, so a heavy site of the second group cannot overtake the
    // first.
    orderSitesByWeight(preferred);
    orderSitesByWeight(rest);
    for (const SiteDescription& site : preferred) urls.push_back(site.url);
    for (const SiteDescription& site : rest) urls.push_back(site.url);
    // Each site given lands in one of the two groups, so this happens only for an empty site list;
    // the caller then still gets one URL.
    if (urls.empty()) {
        if (log) log->print("No site URL's found, adding site from hardcoded list");
        addBuiltinSources(urls);
    }
}

// ---- the sites file ------------------------------------------------------------

SitesXmlReader::SitesXmlReader(SiteList& out, UpdatePeriod& period, bool oldFormat, Log* log)
    : out_(out), period_(period), oldFormat_(oldFormat), log_(log) {}

// One call reads the elements of one level and calls itself for the content of each element that
// is not self-closed. `level` is the depth of the enclosing element, 0 for the whole document. A
// false answer from a deeper level ends the levels above it too.
bool SitesXmlReader::parse(LAX::Xml& xml, int level) {
    int here = level + 1;
    // Bounds the recursion, so a deeply nested file cannot use up the stack: an element opened at
    // level 20 may be empty, but trying to read inside it, unless it is self-closed, fails.
    if (here > kMaxSitesLevel) {
        if (log_) log_->print("Parse error: too deep sites XML structure");
        return false;
    }
    // Exceptions from the XML reader and from readSite end here as a false answer, so the callers
    // need to test only the result.
    try {
        for (;;) {
            LAX::Element element;
            int answer = xml.readElement(element, 0, nullptr);
            if (answer < 0) {
                if (log_) log_->print("Sites XML file parse error: '%d'", answer);
                return false;
            }
            if (answer > 0) return true;
            LAX::AttributeList attributes;
            element.readAttributes(attributes);
            startElement(std::string(element.name, size_t(element.nameLength)), attributes);
            if (!element.isSelfClosed() && !parse(xml, here)) return false;
            endElement();
            answer = xml.readEndTag(element);
            if (answer < 0) {
                if (log_) log_->print("Sites XML file parse error: '%d'", answer);
                return false;
            }
            if (answer > 0) return true;
        }
    } catch (const LAX::XmlException& e) {
        if (log_) log_->print("XML exception while parsing sites: '%s'", e.what());
    } catch (const std::exception& e) {
        if (log_) log_->print("XML exception while parsing sites: '%s'", e.what());
    }
    return false;
}

void SitesXmlReader::startElement(const std::string& name, const LAX::AttributeList& attributes) {
    if (!current_.empty() && current_ != name) stack_.push_back(current_);
    current_ = name;
    if (skipDepth_ > 0) {
        // Inside an unknown element further elements just add to the depth, so a site placed there
        // is not read.
        ++skipDepth_;
        return;
    }
    if (name == "UpdaterSettingsSection" || name == "sites_list") return;
    // Each format knows one site element; the other format's name falls to the last branch and is
    // skipped like any unknown element.
    if (name == (oldFormat_ ? "site" : "site2")) {
        readSite(attributes);
    } else if (name == "UpdatePeriod") {
        for (const auto& [key, value] : attributes) {
            if (key == "SuccPeriod")
                STRING(value).toInt(period_.success);
            else if (key == "FailPeriod")
                STRING(value).toInt(period_.failure);
        }
    } else {
        skipDepth_ = 1;
    }
}

void SitesXmlReader::endElement() {
    if (stack_.empty()) return;
    current_ = stack_.back();
    stack_.pop_back();
    if (skipDepth_ > 0) --skipDepth_;
}

void SitesXmlReader::readSite(const LAX::AttributeList& attributes) {
    const char* element = oldFormat_ ? "site" : "site2";
    SiteDescription site;
    for (const auto& [key, value] : attributes) {
        if (key == "url") {
            site.url = STRING(value);
        } else if (key == "region") {
            site.region = value;
            splitRegionList(value, site.regions);
        } else if (key == "weight") {
            int weight = 0;
            // A weight that is no number is treated like a missing one and becomes 1 below.
            site.weight = STRING(value).toInt(weight) ? weight : 0;
        } else if (key == "diff_url") {
            site.diffUrl = STRING(value);
        } else if (log_) {
            // An unknown attribute is traced but does not reject the site; the text shows only the
            // attributes read so far.
            log_->print("Unexpected tag while parsed '%s' tag for site '%s'", element,
                        site.describe().c_str());
        }
    }
    // The throw is caught in parse, so one site without a URL stops the reading of the whole file.
    if (site.url.empty())
        throw std::invalid_argument("No site URL specified while parsing site information");
    if (site.weight == 0) {
        if (log_)
            log_->print("No (or zero) site weight specified for size %s", site.describe().c_str());
        // A site of weight 0 would add nothing to the total in orderSitesByWeight and so have
        // almost no chance of an early place.
        site.weight = 1;
    }
    if (log_) log_->print("\tSource site found : %s", site.describe().c_str());
    // The site is added at once, before the rest of the file is known to parse.
    out_.push_back(site);
}

bool readSitesXml(SiteList& out, UpdatePeriod& period, const STRING& path, bool oldFormat,
                  Log* log) {
    std::vector<uint8_t> bytes;
    // The order matters: read, refuse an empty file, check the signature, and only then let the
    // parser see the bytes.
    UpdateResult result = LocalFile(path, log).read(bytes);
    if (!isSuccess(result)) {
        if (log)
            log->print("Failed to read XML sites configuration file '%s', result '%s'",
                       path.c_str(), updateResultText(result).c_str());
        return false;
    }
    if (bytes.empty()) {
        if (log)
            log->print("XML sites configuration file '%s' is corrupted, file size is %d",
                       path.c_str(), 0);
        return false;
    }
    // The bytes checked are the bytes parsed: the file is read only once.
    if (!checkSignature5Buffer(bytes)) {
        if (log) log->print("XML sites file has wrong signature '%s'", path.c_str());
        return false;
    }
    SitesXmlReader reader(out, period, oldFormat, log);
    const char* begin = reinterpret_cast<const char*>(bytes.data());
    // The parser is given pointers into `bytes`, so the buffer must stay unchanged until parse
    // returns.
    LAX::Xml xml(begin, begin + bytes.size());
    return reader.parse(xml, 0);
}

bool getSiteList(SiteList& out, const STRING& path, bool oldFormat, Log* log, bool fallback) {
    // The periods found in the file are dropped here; a caller that wants them uses readSitesXml.
    UpdatePeriod scratch{120, 20};
    if (readSitesXml(out, scratch, path, oldFormat, log)) return true;
    if (!fallback) return false;
    // Sites read before the file failed are still in `out`, and the built-in ones are added behind
    // them. A true answer therefore does not tell that the file was usable.
    appendBuiltinSites(out, log);
    return true;
}

}  // namespace VRUPD
