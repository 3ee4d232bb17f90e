// The settings of one update run and the small records they share with the
// transports: folders, region and language, sources, proxy and its
// authorization, what to update, what to copy for other hosts
// (retranslation) and with which filters, FTP mode, network time-out and the
// identifiers sent for statistics. The product fills one UpdaterSettings and
// hands it out through CallbackInterface::updaterSettings; the engine reads
// it. Also the texts the engine writes into its trace for settings,
// authorization and protocols, the settings dump (which never holds the proxy
// password), the identity string and the reading of update periods.
// Values; one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/file_record.h"
#include "engine/log.h"
#include "support/STRING.h"
#include "support/lax.h"
#include "transport/authorization_method.h"
#include "transport/path_variables.h"
#include "transport/update_source.h"

namespace VRUPD {

// What an operation fetches.
struct UpdateObjects {
    bool bases = false;
    bool urgentPatches = false;
    bool patches = false;
};

// An application and the components of it that retranslation copies.
struct ApplicationComponents {
    STRING name;
    std::vector<STRING> components;
};
void appendNamedList(std::vector<ApplicationComponents>& list, const STRING& name,
                     const std::vector<STRING>& components);

struct RetranslationFilter {
    explicit RetranslationFilter(bool componentsAreWhiteList = true,
                                 bool applicationsAreWhiteList = true)
        : componentsAreWhiteList(componentsAreWhiteList),
          applicationsAreWhiteList(applicationsAreWhiteList) {}

    bool componentsAreWhiteList;
    std::vector<std::string> components;
    bool applicationsAreWhiteList;
    std::vector<ApplicationComponents> applications;
};

// A host and a port; `address` is the host's IPv4 address (network byte
// order) once resolved, 0 before. Equality looks at host and port only.
struct HostAddress {
    HostAddress() = default;
    HostAddress(const std::string& host, uint16_t port) : host(host), port(port) {}

    // host, ":" and the port in decimal.
    STRING toString() const;
    void clear();
    bool operator==(const HostAddress& other) const {
        return host == other.host && port == other.port;
    }
    bool differs(const HostAddress& other) const { return !(*this == other); }

    std::string host;
    uint16_t port = 0;
    uint32_t address = 0;
};

class Credentials {
public:
    Credentials() = default;
    Credentials(const std::string& userName, const std::string& password)
        : userName_(userName), password_(password) {}

    std::string userName() const { return userName_; }
    const std::string& password() const { return password_; }
    void clear() {
        userName_.clear();
        password_.clear();
    }

private:
    std::string userName_;
    std::string password_;
};

// A variable of the "UpdateSettings" section of an index file, which the
// product may store in its own settings.
struct UpdateSettingsVariable {
    STRING name;
    STRING type;
    STRING value;
};

// Minutes until the next update after a successful and after a failed run.
struct UpdatePeriod {
    UpdatePeriod(int32_t success, int32_t failure) : success(success), failure(failure) {}

    int32_t success;
    int32_t failure;
};

class UpdaterSettings {
public:
    // `log` (borrowed, may be null) goes to the source list; the three
    // identifiers are for statistics only. The session identifier is the
    // next rand() value after seeding with the current time.
    UpdaterSettings(Log* log, int applicationIdentifier, int installationIdentifier,
                    const STRING& buildIdentifier);

    // At least one update object is set.
    bool updateRequested() const;
    // Retranslation is enabled and at least one retranslation object is set.
    bool retranslationRequested() const;
    static bool noObjectSelected(const UpdateObjects& objects);
    // The multi-line dump of the run's trace; every line starts with `indent`
    // and all but the last end with a line feed. Never shows the proxy
    // password.
    STRING describe(const STRING& indent) const;
    // The client identity sent to the update servers: at most 512 name
    // alphabet characters; empty when a number does not fit.
    STRING identityString() const;

    STRING temporaryFolder;
    PathVariableList pathVariables;
    STRING localRegion = "<default>";
    STRING language;
    OperatingSystem operatingSystem;
    UpdateSourceList sources;
    STRING proxyAddress;
    bool bypassProxyForLocalAddresses = false;
    uint16_t proxyPort = 0;
    bool detectProxyAutomatically = false;
    STRING proxyUserName;
    STRING proxyPassword;
    AuthorizationMethodList authorizationMethods;
    UpdateObjects updateObjects;
    std::vector<std::string> updateComponents;
    bool retranslationEnabled = false;
    STRING retranslationFolder;
    UpdateObjects retranslationObjects;
    RetranslationFilter retranslationFilter;
    bool retranslateOnlyListedApplications = false;
    STRING buildNumberFilter;
    STRING version;
    int applicationIdentifier;
    STRING buildIdentifier;
    int installationIdentifier;
    bool passiveFtp = true;
    int networkTimeout = 0;
    int sessionIdentifier;
};

// "no object to update", or the enabled objects ("update bases enabled",
// ", update patches enabled" or ", update only urgent patches").
STRING describeUpdateObjects(const UpdateObjects& objects);
// The elements joined by "," without blanks.
STRING joinComponentList(const std::vector<std::string>& list);
// "name(c1, c2), name2", the parentheses only for a non-empty list.
STRING describeApplicationComponents(const std::vector<ApplicationComponents>& list);
// Two lines (the first ended by a line feed) for the component and the
// application list.
STRING describeRetranslationFilter(const RetranslationFilter& filter, const STRING& indent);
// "OS " + name + " " + version.
STRING describeOperatingSystem(const OperatingSystem& system);
// "name '...', type '...', value '...'".
STRING describeUpdateSettingsVariable(const UpdateSettingsVariable& variable);
// The text cut at every "," and ";", empty pieces dropped.
std::vector<std::string> splitList(const std::string& text);

// Texts of authorization types (AuthorizationType), authorization phases and
// source protocols (SourceProtocol); "unknown ..." and the value otherwise.
STRING authorizationTypeToString(int type);
STRING authorizationPhaseToString(int phase);
STRING protocolToString(int protocol);

// Takes "SuccPeriod" into period.success and "FailPeriod" into
// period.failure (exact names); a value that is not a number keeps the
// value there.
void readUpdatePeriods(const LAX::AttributeList& attributes, UpdatePeriod& period);

}  // namespace VRUPD
