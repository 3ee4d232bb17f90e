/*
 * Checks how macros in a command template become references to environment variables, quoted to
 * suit the shell context around each one. The tests compare the finished command text and the
 * lists that go with it, and no shell is started.
 */
#include "actions/command_template.h"

#include <gtest/gtest.h>

using namespace qivactions;

namespace {

// Each entry gives the macro, its variable and whether it is supported; the false on "%LIST%"
// serves the unsupported case.
const std::vector<Macro> kMacros = {
    {"%FILENAME%", "ACTION_FILENAME", true},
    {"%FULLPATH%", "ACTION_FULLPATH", true},
    {"%LIST%", "ACTION_LIST", false},
};

// Outside quotes the reference brings its own double quotes, and inside double quotes it goes in
// bare. Single quotes would stop the expansion, so they are closed before it and opened again
// after it. A command substitution starts a new context even within double quotes.
TEST(CommandTemplate, ReferencesAreQuotedForTheirPlace) {
    struct Case {
        const char* templ;
        const char* command;
    } cases[] = {
        {"rm %FILENAME%", "rm \"${ACTION_FILENAME}\""},
        {"rm \"%FULLPATH%/%FILENAME%\"", "rm \"${ACTION_FULLPATH}/${ACTION_FILENAME}\""},
        {"echo '%FILENAME%'", "echo ''\"${ACTION_FILENAME}\"''"},
        {"echo 'a %FILENAME% b'", "echo 'a '\"${ACTION_FILENAME}\"' b'"},
        {"echo %FILENAME%x", "echo \"${ACTION_FILENAME}\"x"},
        {"echo \"$(basename %FILENAME%)\"", "echo \"$(basename \"${ACTION_FILENAME}\")\""},
        {"echo `basename %FILENAME%`", "echo `basename \"${ACTION_FILENAME}\"`"},
        {"echo $( (cd /; ls) ) %FILENAME%", "echo $( (cd /; ls) ) \"${ACTION_FILENAME}\""},
        {"echo \\\"%FILENAME%", "echo \\\"\"${ACTION_FILENAME}\""},
        {"echo 'it''s' %FILENAME%", "echo 'it''s' \"${ACTION_FILENAME}\""},
        {"printf '%s' 100%", "printf '%s' 100%"},
        {"no macros", "no macros"},
    };
    for (const auto& c : cases) {
        Expansion x = expand_template(c.templ, kMacros);
        EXPECT_EQ(x.command, c.command) << c.templ;
        EXPECT_TRUE(x.unsupported.empty());
    }
}

TEST(CommandTemplate, UsedVariablesAndUnsupportedMacros) {
    Expansion x = expand_template("%FULLPATH% %FILENAME% %FULLPATH%", kMacros);
    // A variable used twice is listed once, at the place of its first use.
    EXPECT_EQ(x.used, (std::vector<std::string>{"ACTION_FULLPATH", "ACTION_FILENAME"}));
    x = expand_template("cat %LIST%", kMacros);
    EXPECT_EQ(x.unsupported, "%LIST%");
    // Text that a replacement inserts is not scanned again.
    x = expand_template("%FILE%FILENAME%NAME%", kMacros);
    EXPECT_EQ(x.command, "%FILE\"${ACTION_FILENAME}\"NAME%");
}

}  // namespace
