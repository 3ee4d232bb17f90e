// Proxy authorization methods: moving through the list with and without
// credentials, keeping the offered and the credential methods, the offered
// test and the description.
#include "transport/authorization_method.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using VRUPD::AuthorizationMethod;
using VRUPD::AuthorizationMethodList;

// Types of the methods the list holds from its current position on,
// visited with next(credentials).
std::vector<int> walk(AuthorizationMethodList list, bool credentials) {
    std::vector<int> types;
    // The list comes in by value, so reset and next move only this copy's position and one list
    // can be walked twice.
    list.reset(credentials);
    // current(m) both fills m and ends the loop: it returns false once no usable method is left.
    for (AuthorizationMethod m; list.current(m); list.next(credentials)) types.push_back(m.type);
    return types;
}

TEST(AuthorizationMethodList, ResetAndNext) {
    AuthorizationMethodList empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_FALSE(empty.hasCurrent());
    // Preset to a type that no method here uses, so a failed current that still wrote to its
    // output would show as a changed 9.
    AuthorizationMethod m{9, true};
    EXPECT_FALSE(empty.current(m));
    EXPECT_EQ(m.type, 9);

    AuthorizationMethodList list;
    list.add(VRUPD::kBasicAuthorization, true);
    list.add(VRUPD::kNoAuthorization, false);
    list.add(VRUPD::kNtlmAuthorizationWithCredentials, true);
    list.add(VRUPD::kNtlmAuthorization, false);
    // Both walks keep the order of the add calls. Without credentials the entries added with true
    // (2 and 4) are passed over, which leaves 1 and 3.
    EXPECT_EQ(walk(list, true), (std::vector<int>{2, 1, 4, 3}));
    EXPECT_EQ(walk(list, false), (std::vector<int>{1, 3}));

    AuthorizationMethodList onlyCredentials;
    onlyCredentials.add(VRUPD::kBasicAuthorization, true);
    // The list is not empty, yet nothing in it can be used without credentials, so there is no
    // current method.
    onlyCredentials.reset(false);
    EXPECT_FALSE(onlyCredentials.hasCurrent());
    onlyCredentials.reset(true);
    EXPECT_TRUE(onlyCredentials.hasCurrent());
    onlyCredentials.next(true);
    EXPECT_FALSE(onlyCredentials.hasCurrent());
    // A further next at the end has to stay there, neither wrapping round to the first method nor
    // running past the list.
    onlyCredentials.next(true);
    EXPECT_FALSE(onlyCredentials.hasCurrent());
}

TEST(AuthorizationMethodList, KeepOfferedAndNeedingCredentials) {
    // Builds a new list for each case, since keepOffered removes entries from the list it is
    // called on.
    auto make = [] {
        AuthorizationMethodList list;
        list.add(VRUPD::kNoAuthorization, false);
        list.add(VRUPD::kBasicAuthorization, true);
        list.add(VRUPD::kNtlmAuthorization, false);
        list.add(VRUPD::kAuthorizationNotDefined, false);
        return list;
    };
    auto types = [](const AuthorizationMethodList& list) {
        std::vector<int> out;
        for (const auto& m : list.methods()) out.push_back(m.type);
        return out;
    };
    // An offer counts when it starts with the method's whole name in either case: "BASIC
    // realm=..." keeps 2, "Bas" does not. Type 1 stays as soon as one offer is not empty, even an
    // unknown one such as Digest; with no offers, or only empty ones, nothing stays.
    struct Case {
        std::vector<STRING> offered;
        std::vector<int> kept;
    } cases[] = {
        {{"basic realm=x"}, {1, 2}},
        {{"Bas"}, {1}},
        {{}, {}},
        {{""}, {}},
        {{"", "NTLM"}, {1, 3}},
        {{"ntlm", "BASIC realm=\"proxy\""}, {1, 2, 3}},
        {{"Digest realm=x"}, {1}},
    };
    for (const auto& c : cases) {
        AuthorizationMethodList list = make();
        // Moves the position on first, so the check of first.type below shows that keepOffered
        // goes back to the first method kept.
        list.next(true);
        list.keepOffered(c.offered);
        EXPECT_EQ(types(list), c.kept) << (c.offered.empty() ? "" : c.offered[0].str());
        AuthorizationMethod first;
        EXPECT_EQ(list.current(first), !c.kept.empty());
        if (!c.kept.empty()) {
            EXPECT_EQ(first.type, c.kept[0]);
        }
    }

    AuthorizationMethodList list = make();
    list.next(true);
    list.next(true);
    // Two steps have left the position on the NTLM entry, which this call removes; the current
    // method must then be the Basic entry that remains.
    list.keepNeedingCredentials();
    EXPECT_EQ(types(list), std::vector<int>{2});
    AuthorizationMethod current;
    ASSERT_TRUE(list.current(current));
    EXPECT_EQ(current.type, 2);
    EXPECT_TRUE(current.needsCredentials);
}

TEST(AuthorizationMethodList, Descriptions) {
    AuthorizationMethodList list;
    // An empty list has a text of its own, so a trace never ends in a blank.
    EXPECT_EQ(VRUPD::describeAuthorizationMethods(list), "none");
    list.add(VRUPD::kBasicAuthorization, true);
    EXPECT_EQ(VRUPD::describeAuthorizationMethods(list), "Basic authorization");
    list.add(VRUPD::kNtlmAuthorization, false);
    EXPECT_EQ(VRUPD::describeAuthorizationMethods(list), "Basic authorization, NTLM authorization");
}

}  // namespace
