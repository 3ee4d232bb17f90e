// Expansion of %NAME% references: the settings' variables, the product's
// answers and the environment (only where the caller allows it), the scan
// past unresolved references, and the removal of enclosed text.
#include "transport/path_variables.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "updtest/callbacks.h"

namespace {

using VRUPD::EnvironmentUse;

// Sets up the three places a reference can be answered from: the settings' list, the product and
// the environment. QIV_UPD_TEST_BOTH is known to two of them, so its result shows which is asked
// first.
class PathVariables : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::setenv("QIV_UPD_TEST_ENV", "/from/env", 1), 0);
        // Names in this list carry their percent signs, while the product and the environment are
        // asked for the bare name.
        cb_.settings().pathVariables = {{"%Bases%", "/var/db/bases"}, {"%Empty%", ""}};
        cb_.setVariable("Product", "/opt/qiv");
        // The product's answer wins over the environment.
        cb_.setVariable("QIV_UPD_TEST_BOTH", "/from/product");
        ASSERT_EQ(::setenv("QIV_UPD_TEST_BOTH", "/from/env/both", 1), 0);
    }
    void TearDown() override {
        ::unsetenv("QIV_UPD_TEST_ENV");
        ::unsetenv("QIV_UPD_TEST_BOTH");
    }

    // The expansion changes its argument in place, so each call works on a fresh STRING.
    std::string expand(const std::string& path, EnvironmentUse environment) {
        STRING text = path;
        VRUPD::expandPathVariables(0, text, cb_, cb_.settings().pathVariables, environment);
        return text.str();
    }

    updtest::TestCallbacks cb_;
};

// "%Unknown%/%Bases%" shows that an unresolved reference stays as written and the scan goes on
// behind it. A lone percent sign or an empty pair is plain text, names are matched by case, and a
// variable with an empty value still counts as found.
TEST_F(PathVariables, ExpansionWithAndWithoutTheEnvironment) {
    struct Case {
        std::string path;
        std::string withEnvironment;
        std::string withoutEnvironment;
    } cases[] = {
        {"%Unknown%/x", "%Unknown%/x", "%Unknown%/x"},
        {"%Unknown%/%Bases%", "%Unknown%//var/db/bases", "%Unknown%//var/db/bases"},
        {"%Bases%/daily", "/var/db/bases/daily", "/var/db/bases/daily"},
        {"%Product%/lib", "/opt/qiv/lib", "/opt/qiv/lib"},
        {"%QIV_UPD_TEST_ENV%/bases", "/from/env/bases", "%QIV_UPD_TEST_ENV%/bases"},
        {"%QIV_UPD_TEST_BOTH%", "/from/product", "/from/product"},
        {"a%Empty%b", "ab", "ab"},
        {"50%", "50%", "50%"},
        {"%%x", "%%x", "%%x"},
        {"%bases%", "%bases%", "%bases%"},
        {"%Bases%%Product%", "/var/db/bases/opt/qiv", "/var/db/bases/opt/qiv"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(expand(c.path, EnvironmentUse::kConsult), c.withEnvironment) << c.path;
        EXPECT_EQ(expand(c.path, EnvironmentUse::kIgnore), c.withoutEnvironment) << c.path;
    }
}

// Expansion is a single pass. The value of %A% is the text %B%, which stays although the list has
// an entry for it, so variables that name each other cannot make it loop.
TEST_F(PathVariables, ValuesAreNotExpandedAgain) {
    cb_.settings().pathVariables = {{"%A%", "%B%"}, {"%B%", "/b"}};
    EXPECT_EQ(expand("%A%/x", EnvironmentUse::kConsult), "%B%/x");
}

// The first argument is the context number; it comes back as the second half of the recorded
// question, next to the name without its percent signs.
TEST_F(PathVariables, ResolveHandsTheContextToTheProduct) {
    STRING value = VRUPD::resolvePathVariable(1, cb_, "%Product%", {}, EnvironmentUse::kIgnore);
    EXPECT_EQ(value, "/opt/qiv");
    ASSERT_FALSE(cb_.variableQuestions().empty());
    EXPECT_EQ(cb_.variableQuestions().back(), std::make_pair(std::string("Product"), 1));
    // A variable of the list is taken before the product is asked.
    const size_t asked = cb_.variableQuestions().size();
    EXPECT_EQ(VRUPD::resolvePathVariable(0, cb_, "%X%", {{"%X%", "x"}}, EnvironmentUse::kIgnore),
              "x");
    // An unchanged count of questions proves that the list answered alone.
    EXPECT_EQ(cb_.variableQuestions().size(), asked);
}

// Expansion comes before normalization, so separators and parent steps around the inserted value
// are cleaned up too: the text becomes /var/db/bases, two backslashes and sub/../daily, then
// /var/db/bases/daily/.
TEST_F(PathVariables, ExpandAndNormalizeUsesTheSettings) {
    STRING path = "%Bases%\\\\sub/../daily";
    VRUPD::expandAndNormalizePath(0, path, cb_, EnvironmentUse::kIgnore);
    EXPECT_EQ(path, "/var/db/bases/daily/");
    STRING env = "%QIV_UPD_TEST_ENV%";
    VRUPD::expandAndNormalizePath(0, env, cb_, EnvironmentUse::kConsult);
    EXPECT_EQ(env, "/from/env/");
}

// The same character opens and closes a pair, even a bracket. In "a%b%c%d" the first two signs
// enclose b and go with it, while the third finds no partner and stays, which leaves "ac%d".
TEST(RemoveEnclosed, PairsOfDelimiters) {
    struct Case {
        std::string in;
        char delimiter;
        std::string out;
    } cases[] = {
        {"a%b%c%d", '%', "ac%d"}, {"%x%%y%z", '%', "z"}, {"plain", '%', "plain"},
        {"%", '%', "%"},          {"a(b(c", '(', "ac"},  {"", '%', ""},
    };
    for (const auto& c : cases) {
        STRING text = c.in;
        VRUPD::removeEnclosed(text, c.delimiter);
        EXPECT_EQ(text, c.out) << c.in;
    }
}

}  // namespace
