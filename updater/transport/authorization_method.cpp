/*
 * Keeps proxy authorization methods in the order they were added, with a position that marks the
 * one to try. A position equal to the list's size means that none is left. reset and next pass
 * over methods that lack their credentials; the two filters just set the position to 0, so a reset
 * after them is what applies that check.
 */
#include "transport/authorization_method.h"

#include <strings.h>

#include <algorithm>

#include "engine/updater_settings.h"

namespace VRUPD {

namespace {

// The first four characters of `value` equal those of `name` without case.
bool beginsWithFour(const STRING& value, const char* name) {
    // Comparing just four characters lets a value with parameters after the scheme name match as
    // well.
    return value.size() >= 4 && strncasecmp(value.c_str(), name, 4) == 0;
}

}  // namespace

bool AuthorizationMethod::isOfferedBy(const std::vector<STRING>& offered) const {
    for (const auto& value : offered) {
        if (value.empty()) continue;
        switch (type) {
            case kNoAuthorization:
                return true;
            case kBasicAuthorization:
                if (beginsWithFour(value, "Basic")) return true;
                break;
            case kNtlmAuthorization:
            case kNtlmAuthorizationWithCredentials:
                if (beginsWithFour(value, "NTLM")) return true;
                break;
            default:
                return false;
        }
    }
    return false;
}

void AuthorizationMethodList::add(int type, bool needsCredentials) {
    methods_.push_back({type, needsCredentials});
}

bool AuthorizationMethodList::current(AuthorizationMethod& method) const {
    if (!hasCurrent()) return false;
    method = methods_[current_];
    return true;
}

// With two methods that need credentials followed by one that does not, unknown credentials move
// the position from 0 to 2.
void AuthorizationMethodList::skipUnusable(bool credentialsKnown) {
    while (hasCurrent() && methods_[current_].needsCredentials && !credentialsKnown) ++current_;
}

void AuthorizationMethodList::reset(bool credentialsKnown) {
    current_ = 0;
    skipUnusable(credentialsKnown);
}

void AuthorizationMethodList::next(bool credentialsKnown) {
    // At the end the position stays put, so repeated calls cannot carry it past the size.
    if (hasCurrent()) ++current_;
    skipUnusable(credentialsKnown);
}

void AuthorizationMethodList::keepOffered(const std::vector<STRING>& offered) {
    // Erasing shifts the entries, so the old position could name another method.
    current_ = 0;
    std::erase_if(methods_, [&](const AuthorizationMethod& m) { return !m.isOfferedBy(offered); });
}

void AuthorizationMethodList::keepNeedingCredentials() {
    current_ = 0;
    std::erase_if(methods_, [](const AuthorizationMethod& m) { return !m.needsCredentials; });
}

STRING describeAuthorizationMethods(const AuthorizationMethodList& list) {
    if (list.empty()) return STRING("none");
    STRING text;
    for (const auto& method : list.methods()) {
        if (!text.empty()) text += ", ";
        text += authorizationTypeToString(method.type);
    }
    return text;
}

}  // namespace VRUPD
