// Result codes: their texts, the fallback for codes without one, and the
// codes that count as success.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "engine/update_result.h"

namespace {

using VRUPD::isSuccess;
using VRUPD::updateResultText;

TEST(UpdateResult, TextsAndFallback) {
    struct Case {
        int code;
        std::string text;
    };
    const Case cases[] = {
        {0, "Success"},
        {3, "No such file or directory"},
        {18, "File operation failure"},
        {42, "Proxy server DNS name resolution error"},
        {51, "Failed to receive file, unknown Control Center transport receive operation error"},
        {100, "Update source is selected"},
        {116, "DNS name resolved"},
        {119, "Replacing files"},
        {4, "unknown error code 4"},
        {-1, "unknown error code -1"},
        {106, "unknown error code 106"},
        {115, "unknown error code 115"},
        {40, "unknown error code 40"},
    };
    for (const auto& c : cases) EXPECT_EQ(updateResultText(c.code).toString(), c.text) << c.code;
}

TEST(UpdateResult, TheTextOf43KeepsItsByteF1) {
    const std::string expected =
        "Connection to Administration Server failed. Invalid Control Center Transport "
        "identifier: either receiver was deleted or conne\xF1t was already called for this "
        "receiver";
    std::string text = updateResultText(43).toString();
    EXPECT_EQ(text, expected);
    size_t at = text.find("conne");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(static_cast<unsigned char>(text[at + 5]), 0xF1);
    EXPECT_EQ(text[at + 6], 't');
}

TEST(UpdateResult, SuccessSet) {
    for (int code = -5; code < 130; ++code) {
        bool expected =
            code == 0 || code == 10 || code == 11 || code == 20 || code == 35 || code == 37;
        EXPECT_EQ(isSuccess(code), expected) << code;
    }
}

TEST(UpdateResult, NetworkErrorSet) {
    const std::set<int> network = {28, 29, 30, 32, 33, 34, 38, 41, 42,
                                   43, 44, 45, 46, 47, 48, 49, 50, 51};
    for (int code = 0; code <= 120; ++code)
        EXPECT_EQ(VRUPD::isNetworkError(code), network.count(code) == 1) << code;
    EXPECT_FALSE(VRUPD::isNetworkError(-28));
}

}  // namespace
