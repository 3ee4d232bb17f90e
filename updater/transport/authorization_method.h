// Proxy authorization methods: the methods the configuration allows for an
// HTTP proxy (Basic, the NTLM kinds, none), in the order they are tried, with
// a current position that the HTTP facility moves as the proxy answers. The
// updater's settings hold one list; the facility works on a copy per file.
// Values; one thread.
#pragma once

#include <cstdint>
#include <vector>

#include "support/STRING.h"

namespace VRUPD {

// Authorization types; their texts are authorizationTypeToString's.
enum AuthorizationType : int {
    kAuthorizationNotDefined = 0,
    kNoAuthorization = 1,
    kBasicAuthorization = 2,
    kNtlmAuthorization = 3,
    kNtlmAuthorizationWithCredentials = 4,
};

struct AuthorizationMethod {
    int type = kAuthorizationNotDefined;
    // The method can only be used when a proxy user name is known.
    bool needsCredentials = false;

    // Whether the proxy offers this method in one of its Proxy-Authenticate
    // values: "no authorization" by any non-empty value, Basic by a value
    // whose first four characters are "Basi" in any case, the NTLM kinds by
    // "NTLM" in any case. False for an empty list and for type 0 or others.
    bool isOfferedBy(const std::vector<STRING>& offered) const;
};

class AuthorizationMethodList {
public:
    void add(int type, bool needsCredentials);
    bool empty() const { return methods_.empty(); }
    bool hasCurrent() const { return current_ < methods_.size(); }
    // Copies the current method; false, `method` untouched, without one.
    bool current(AuthorizationMethod& method) const;
    // Current = the first method usable with or without known credentials
    // (one that needs credentials only when they are known); past the end
    // when there is none.
    void reset(bool credentialsKnown);
    // Moves on by one, then past the methods that need credentials unless
    // they are known.
    void next(bool credentialsKnown);
    // Keeps the methods the proxy offers; current = 0.
    void keepOffered(const std::vector<STRING>& offered);
    // Keeps the methods that need credentials; current = 0.
    void keepNeedingCredentials();

    const std::vector<AuthorizationMethod>& methods() const { return methods_; }

private:
    void skipUnusable(bool credentialsKnown);

    std::vector<AuthorizationMethod> methods_;
    uint32_t current_ = 0;
};

// The type texts of the methods joined by ", "; "none" for an empty list.
STRING describeAuthorizationMethods(const AuthorizationMethodList& list);

}  // namespace VRUPD
