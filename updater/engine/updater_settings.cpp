/*
 * Turns the settings of an update run into text: a multi-line dump for the trace, short
 * descriptions of filters, objects and protocols, and the compact identity string for the update
 * servers. describe() is the hub; it builds its lines with the help of the free functions further
 * down and finishes with identityString(). The update and the retranslation object sets are both
 * judged by noObjectSelected(), so the dump and the two request tests follow one rule.
 */
#include "engine/updater_settings.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include "engine/encoders.h"
#include "transport/path.h"

namespace VRUPD {

namespace {

// The longest identity string.
constexpr uint32_t kIdentityCapacity = 512;

STRING decimal(long long value) {
    return STRING(std::to_string(value));
}

}  // namespace

// Appends without looking for an entry of the same name, so two calls with one name leave two
// entries, and describeApplicationComponents() prints both.
void appendNamedList(std::vector<ApplicationComponents>& list, const STRING& name,
                     const std::vector<STRING>& components) {
    list.push_back({name, components});
}

STRING HostAddress::toString() const {
    return STRING(host) + ":" + decimal(port);
}

// The resolved address goes together with the host: equality ignores it, so a leftover address
// would go unnoticed beside a new host.
void HostAddress::clear() {
    host.clear();
    port = 0;
    address = 0;
}

UpdaterSettings::UpdaterSettings(Log* log, int applicationIdentifier, int installationIdentifier,
                                 const STRING& buildIdentifier)
    : sources(log),
      applicationIdentifier(applicationIdentifier),
      buildIdentifier(buildIdentifier),
      installationIdentifier(installationIdentifier) {
    // Seeding has to come before the rand() call below. It restarts the sequence of the whole
    // process, and two objects built with the same time() value get the same session identifier.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    sessionIdentifier = std::rand();
}

bool UpdaterSettings::noObjectSelected(const UpdateObjects& objects) {
    return !objects.bases && !objects.urgentPatches && !objects.patches;
}

bool UpdaterSettings::updateRequested() const {
    return !noObjectSelected(updateObjects);
}

bool UpdaterSettings::retranslationRequested() const {
    return retranslationEnabled && !noObjectSelected(retranslationObjects);
}

STRING UpdaterSettings::describe(const STRING& indent) const {
    STRING text;
    auto line = [&](const STRING& content) { text += indent + content + "\n"; };
    line(STRING("local region ") + localRegion);
    line(STRING("language: ") + language);
    line(STRING("OS: ") + describeOperatingSystem(operatingSystem));
    line(STRING("Update objects: ") + describeUpdateObjects(updateObjects));
    if (!updateComponents.empty())
        line(STRING("Update white list component filter: ") + joinComponentList(updateComponents));
    if (retranslationRequested()) {
        line(STRING("Retranslation objects: ") + describeUpdateObjects(retranslationObjects));
        if (retranslateOnlyListedApplications)
            line(STRING("Retranslation filters: \n") +
                 describeRetranslationFilter(retranslationFilter, "\t\t"));
        else
            line("Retranslate only listed applications mode disabled");
    } else {
        line("Retranslation is not required");
    }
    line(STRING("retranslation folder: ") + retranslationFolder);
    line(STRING("temporary folder: ") + temporaryFolder);
    line("Control Center transport is disabled");
    line(STRING("network timeout: ") + decimal(networkTimeout));
    line(STRING("FTP works in ") + (passiveFtp ? "passive mode " : "active mode"));
    if (bypassProxyForLocalAddresses) line("bypass proxy server for local addresses mode");
    if (detectProxyAutomatically)
        line("obtain proxy server settings automatically");
    else
        line(STRING("proxy server address: ") + proxyAddress + ":" + decimal(proxyPort));
    if (!proxyUserName.empty()) line(STRING("proxy user name for authorization: ") + proxyUserName);
    line(STRING("authorization methods: ") + describeAuthorizationMethods(authorizationMethods));
    line(STRING("Update build number filter: '") + buildNumberFilter + "'");
    line(STRING("version: '") + version + "'");
    line("  ** Data for statistics (not used for filtering) **");
    // line() puts indent in front once more, so with an indent of one tab these four entries stand
    // two tabs deep, below their heading.
    line(indent + "application: " + decimal(applicationIdentifier));
    line(indent + "build identifier: " + buildIdentifier);
    line(indent + "installation identifier: " + decimal(installationIdentifier));
    line(indent + "session identifier: " + decimal(sessionIdentifier));
    text += indent + indent + "updater identity string: " + identityString();
    return text;
}

// Lays out eight encoded numbers followed by the base64 text of the build identifier. Nothing
// labels the numbers, so their order is fixed and the zero entries must stay to hold their places.
// The size computed for the base64 text comes last, directly before that text. A number that
// cannot be written makes the whole result empty, while the base64 text is cut at the capacity.
STRING UpdaterSettings::identityString() const {
    char buffer[kIdentityCapacity];
    uint32_t used = 0;
    auto number = [&](uint32_t value) {
        uint32_t count = 0;
        if (!encodeNumberDigits(value, buffer + used, kIdentityCapacity - used, &count))
            return false;
        used += count;
        return true;
    };
    const std::string& build = buildIdentifier.str();
    const uint32_t buildSize = static_cast<uint32_t>(build.size());
    // The masks keep the low 18 bits of the installation identifier and the low 6 bits of the
    // session identifier: 300000 becomes 37856 and 200 becomes 8. Different identifiers can
    // therefore give the same number here. The casts to unsigned give a negative identifier a
    // defined bit pattern before the mask is applied.
    const uint32_t numbers[] = {static_cast<uint32_t>(applicationIdentifier),
                                0,
                                0,
                                0,
                                static_cast<uint32_t>(installationIdentifier) & 0x3FFFFu,
                                static_cast<uint32_t>(sessionIdentifier) & 0x3Fu,
                                0,
                                static_cast<uint32_t>(base64EncodedSize(buildSize))};
    for (uint32_t value : numbers)
        if (!number(value)) return STRING();
    const std::vector<uint8_t> encoded =
        base64Encode(reinterpret_cast<const uint8_t*>(build.data()), buildSize);
    for (uint8_t c : encoded) {
        // A zero byte ends the text even if the encoder returned more. The capacity is tested
        // before the write, so the highest index ever written here is 511.
        if (c == 0 || used == kIdentityCapacity) break;
        buffer[used++] = static_cast<char>(c);
    }
    return STRING(std::string(buffer, used));
}

STRING describeUpdateObjects(const UpdateObjects& objects) {
    if (UpdaterSettings::noObjectSelected(objects)) return STRING("no object to update");
    STRING text;
    if (objects.bases) text += "update bases enabled";
    // The full patch choice wins over the urgent one: with all three flags set the text is "update
    // bases enabled, update patches enabled" and urgent patches are not mentioned.
    if (objects.patches)
        text += ", update patches enabled";
    else if (objects.urgentPatches)
        text += ", update only urgent patches";
    return text;
}

STRING joinComponentList(const std::vector<std::string>& list) {
    std::string text;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) text += ",";
        text += list[i];
    }
    return STRING(text);
}

STRING describeApplicationComponents(const std::vector<ApplicationComponents>& list) {
    STRING text;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) text += ", ";
        text += list[i].name;
        // The separator is written at the start of a round, so leaving early loses nothing: A with
        // c1 and c2, then B without components, gives "A(c1, c2), B".
        if (list[i].components.empty()) continue;
        text += "(";
        for (size_t j = 0; j < list[i].components.size(); ++j) {
            if (j > 0) text += ", ";
            text += list[i].components[j];
        }
        text += ")";
    }
    return text;
}

STRING describeRetranslationFilter(const RetranslationFilter& filter, const STRING& indent) {
    return indent + "component " + (filter.componentsAreWhiteList ? "while " : "black ") +
           "list: " + joinComponentList(filter.components) + "\n" + indent + "application " +
           (filter.applicationsAreWhiteList ? "while " : "black ") +
           "list: " + describeApplicationComponents(filter.applications);
}

STRING describeOperatingSystem(const OperatingSystem& system) {
    return STRING("OS ") + system.name + " " + system.version;
}

STRING describeUpdateSettingsVariable(const UpdateSettingsVariable& variable) {
    return STRING("name '") + variable.name + "'" + ", type '" + variable.type + "'" + ", value '" +
           variable.value + "'";
}

std::vector<std::string> splitList(const std::string& text) {
    return splitStdString(text, ",;");
}

STRING authorizationTypeToString(int type) {
    switch (type) {
        case kAuthorizationNotDefined:
            return "authorization is not defined";
        case kNoAuthorization:
            return "no authorization";
        case kBasicAuthorization:
            return "Basic authorization";
        case kNtlmAuthorization:
            return "NTLM authorization";
        case kNtlmAuthorizationWithCredentials:
            return "NTLM authorization (with credentials)";
        default:
            return STRING("unknown authorization type ") + decimal(type);
    }
}

// The cases are bare numbers, so a change to the phase values has to be repeated here by hand. The
// same holds for protocolToString().
STRING authorizationPhaseToString(int phase) {
    switch (phase) {
        case 0:
            return "no information about authorization";
        case 1:
            return "authorization is not required";
        case 2:
            return "basic authorization is required";
        case 3:
            return "about to sent initial NTLM token";
        case 4:
            return "NTLM token has been obtained";
        case 5:
            return "connection is NTLM-authorized";
        default:
            return STRING("unknown authorization phase ") + decimal(phase);
    }
}

STRING protocolToString(int protocol) {
    switch (protocol) {
        case 0:
            return "not defined";
        case 1:
            return "Active FTP";
        case 2:
            return "Passive FTP";
        case 3:
            return "File Protocol";
        default:
            return STRING("unknown protocol ") + decimal(protocol);
    }
}

// Values go straight into the fields, so a period that is not mentioned keeps what the caller put
// there. If a name repeats in the list, the last value that is a number stands.
void readUpdatePeriods(const LAX::AttributeList& attributes, UpdatePeriod& period) {
    for (const auto& [name, value] : attributes) {
        if (name == "SuccPeriod")
            STRING(value).toInt(period.success);
        else if (name == "FailPeriod")
            STRING(value).toInt(period.failure);
    }
}

}  // namespace VRUPD
