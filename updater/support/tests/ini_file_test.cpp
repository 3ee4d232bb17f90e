// The updater's ini files: loading (a table of files and what they give),
// the written form, values and their conversions, long lines, and saving
// that never leaves a cut or half-written file (a failed load, a full disk).
#include "support/ini_file.h"

#include <sys/stat.h>

#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "qivtest/temp_dir.h"
#include "support/local_file.h"
#include "updtest/recording.h"
#include "updtest/small_tmpfs.h"

namespace {

using qivtest::read_text;
using qivtest::TempDir;
using qivtest::write_text;
using VRUPD::IniFile;

// Lets setValue make a missing section or key; without these flags it answers false, as the Values
// test shows.
constexpr int32_t kFlags = IniFile::kCreateSections | IniFile::kCreateKeys;

// The destructor writes the file when the inner scope ends; no save() is called.
TEST(IniFile, WritesTheNineLineExample) {
    TempDir dir("updini");
    const std::string path = dir / "out.ini";
    {
        IniFile ini(path, nullptr, kFlags);
        ASSERT_TRUE(ini.setValue("a", "1", "general", ""));
        ASSERT_TRUE(ini.setValue("b", " x", "general", "; note"));
        ASSERT_TRUE(ini.addSection("more", "first"));
        EXPECT_TRUE(ini.modified());
    }
    // The blank at the start of " x" survives. "; note" is kept as given while "first" gains its
    // "; ", and a commented key or section is set off by an empty line before it.
    EXPECT_EQ(read_text(path), "[general]\na=1\n\n; note\nb= x\n\n; first\n\n[more]\n");
}

// Each file is loaded and written back by the destructor, so `written` shows both what the parser
// kept and the form it is saved in. The flags are 0: sections and keys found in a file are made
// without the creation flags.
TEST(IniFile, LoadsFiles) {
    struct Case {
        const char* what;
        std::string content;
        std::string written;  // what the loaded object writes back
    } cases[] = {
        {"keys before the first section go first", "[s]\nk=v\n", "[s]\nk=v\n"},
        {"unnamed section keys", "x=1\n[s]\nk=v\n", "x=1\n[s]\nk=v\n"},
        {"one section of two spellings; the second comment is lost",
         "[Main]\na=1\n;lost\n[MAIN]\nb=2\n", "[Main]\na=1\nb=2\n"},
        {"separators, bare keys, a leading separator", "[s]\nkey : value\nbare\n=ignored\n:also\n",
         "[s]\nkey= value\nbare=\n"},
        {"comments only at the start of a line", "[s]\na=b;c\n", "[s]\na=b;c\n"},
        {"a line of blanks is a key", "[s]\n   \n", "[s]\n   =\n"},
        {"comments before empty lines stay with their key", "[s]\n# one\n\n; two\n\nk=v\n",
         "[s]\n\n# one\n; two\nk=v\n"},
        {"a last line without a line feed", "[s]\nk=v", "[s]\nk=v\n"},
        {"carriage returns end lines", "[s]\r\nk=v\r\n\r\nj=w\r\n", "[s]\nk=v\nj=w\n"},
        {"a later key of the same name replaces the first in its place",
         "[s]\nK=1\nother=2\n;c\nk=3\n", "[s]\n\n;c\nK=3\nother=2\n"},
        {"a section line without a closing bracket", "[open\nk=v\n", "[open]\nk=v\n"},
        {"text after the closing bracket stays in the name", "[a]b\nk=v\n", "[ab]\nk=v\n"},
        {"a section comment", "; about\n[s]\nk=v\n", "\n; about\n\n[s]\nk=v\n"},
        {"a pending comment at the end is dropped", "[s]\nk=v\n; end\n", "[s]\nk=v\n"},
    };
    TempDir dir("updini");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir / "in.ini";
        write_text(path, c.content);
        {
            IniFile ini(path, nullptr, 0);
            // A loaded file already counts as modified, which is why the destructor rewrites it
            // although no value was set.
            EXPECT_TRUE(ini.modified());
        }
        EXPECT_EQ(read_text(path), c.written);
    }
}

// Section and key names match without regard to case throughout.
TEST(IniFile, Values) {
    TempDir dir("updini");
    const std::string path = dir.write("v.ini",
                                       "[n]\nnum=12abc\nneg=  -7\nbig=99999999999\nempty=\n"
                                       "[b]\nyes=Yes\nzero=0\none=1x\ntrue=TRUE\nno=no\n");
    updtest::RecordingLog log;
    IniFile ini(path, &log, 0);
    // Conversion stops at the first character that is no digit, and blanks before the number are
    // skipped.
    EXPECT_EQ(ini.getInt("num", "N"), 12);
    EXPECT_EQ(ini.getInt("neg", "n"), -7);
    // A number too large for 32 bits is held at the upper limit.
    EXPECT_EQ(ini.getInt("big", "n"), INT32_MAX);
    // An empty value and an absent key both answer INT32_MIN, so the caller cannot tell them apart
    // by getInt alone.
    EXPECT_EQ(ini.getInt("empty", "n"), INT32_MIN);
    EXPECT_EQ(ini.getInt("absent", "n"), INT32_MIN);
    // The default is set to the opposite of the expected answer wherever the key exists, so a
    // default returned by mistake would fail the test.
    EXPECT_TRUE(ini.getBool(false, "YES", "b"));
    EXPECT_FALSE(ini.getBool(true, "zero", "b"));
    EXPECT_TRUE(ini.getBool(false, "one", "b"));
    EXPECT_TRUE(ini.getBool(false, "true", "b"));
    EXPECT_FALSE(ini.getBool(true, "no", "b"));
    EXPECT_TRUE(ini.getBool(true, "absent", "b"));
    EXPECT_FALSE(ini.getBool(false, "absent", "b"));
    // The unnamed section counts as well: it, [n] and [b] make three. The keys are four in [n] and
    // five in [b].
    EXPECT_EQ(ini.sectionCount(), 3u);
    EXPECT_EQ(ini.totalKeys(), 9u);

    // Without the creation flags nothing new is made.
    EXPECT_FALSE(ini.setValue("new", "1", "n", ""));
    EXPECT_FALSE(ini.setValue("k", "1", "nosuch", ""));
    // Makes a missing key without the flags, but not a missing section.
    EXPECT_TRUE(ini.setValueCreatingKey("new", "1", "n", ""));
    EXPECT_FALSE(ini.setValueCreatingKey("k", "1", "nosuch", ""));
    EXPECT_TRUE(ini.setInt("num", -5, "n", ""));
    EXPECT_EQ(ini.getValue("NUM", "n"), "-5");
    // setBool takes the comment before the section, the other way round from setValue and setInt;
    // the lookup of the comment below confirms it.
    EXPECT_FALSE(ini.setBool("flag", true, "c", "b"));
    EXPECT_TRUE(ini.setBool("yes", false, "c", "b"));
    EXPECT_EQ(ini.getValue("yes", "b"), "False");
    EXPECT_EQ(ini.findKey("yes", "B")->comment, "c");
    EXPECT_TRUE(ini.setComment("no", "why", "b"));
    EXPECT_FALSE(ini.setComment("absent", "why", "b"));
    EXPECT_TRUE(ini.setSectionComment("B", "bools"));
    EXPECT_FALSE(ini.setSectionComment("none", "x"));
    EXPECT_FALSE(ini.addSection("N", ""));
    // The first of two equal keys wins here, unlike loading, where the later one replaces the
    // first. An existing section refuses the whole call.
    EXPECT_TRUE(ini.addSectionWithKeys("w", "", {{"k", "1", ""}, {"k", "2", ""}}));
    EXPECT_FALSE(ini.addSectionWithKeys("w", "", {{"z", "1", ""}}));
    EXPECT_EQ(ini.getValue("k", "w"), "1");
    EXPECT_TRUE(ini.save());
    EXPECT_FALSE(ini.modified());

    // Removing is not a change the destructor writes.
    EXPECT_TRUE(ini.removeKey("num", "n"));
    EXPECT_FALSE(ini.removeKey("num", "n"));
    EXPECT_TRUE(ini.removeSection("w"));
    EXPECT_FALSE(ini.removeSection("w"));
    EXPECT_FALSE(ini.modified());
    // Still the content of the save above, since the removals touched only memory.
    const std::string saved = read_text(path);
    EXPECT_NE(saved.find("num=-5"), std::string::npos);
    ini.clear();
    // clear() drops even the unnamed section, which a freshly made object has.
    EXPECT_EQ(ini.sectionCount(), 0u);
    EXPECT_TRUE(ini.save());
    EXPECT_EQ(read_text(path), "");
}

// An object that found no file is not modified, so destroying it creates nothing; the first value
// set changes that. Its one section is the unnamed one, whose keys are written without a header
// line.
TEST(IniFile, MissingFileStartsEmptyAndIsCreated) {
    TempDir dir("updini");
    updtest::RecordingLog log;
    const std::string path = dir / "new.ini";
    {
        IniFile ini(path, &log, kFlags);
        EXPECT_TRUE(log.has("File does not exist '" + path + "'")) << log.all();
        EXPECT_FALSE(ini.modified());
        EXPECT_EQ(ini.sectionCount(), 1u);
    }
    EXPECT_FALSE(qivtest::exists_nofollow(path));
    {
        IniFile ini(path, &log, kFlags);
        ini.setValue("k", "v", "", "");
    }
    EXPECT_EQ(read_text(path), "k=v\n");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // Without a path the values live in memory only, and save() fails with a trace.
    IniFile unnamed("", &log, kFlags);
    unnamed.setValue("k", "v", "s", "");
    EXPECT_FALSE(unnamed.save());
    EXPECT_TRUE(log.has("Failed to save ini file, because no file name is specified"));
}

// The lengths exceed common line buffer sizes, and the key after the long value shows that reading
// goes on at the right place.
TEST(IniFile, LongLines) {
    TempDir dir("updini");
    const std::string path = dir / "long.ini";
    const std::string value(5000, 'v');
    const std::string comment = ";" + std::string(3000, 'c');
    write_text(path, "[s]\n" + comment + "\nk=" + value + "\nafter=1\n");
    {
        IniFile ini(path, nullptr, kFlags);
        EXPECT_EQ(ini.getValue("k", "s"), value);
        EXPECT_EQ(ini.getValue("after", "s"), "1");
        ini.setValue("more", value + value, "s", "");
    }
    IniFile again(path, nullptr, 0);
    EXPECT_EQ(again.getValue("k", "s"), value);
    // Writing put an empty line before the commented key, and loading keeps it as part of the
    // comment, hence the line feed in front.
    EXPECT_EQ(again.findKey("k", "s")->comment, "\n" + comment);
    EXPECT_EQ(again.getValue("more", "s"), value + value);
    EXPECT_EQ(again.getValue("after", "s"), "1");

    // Up to the bound a line is taken; one byte more refuses the whole file.
    write_text(path, "[s]\nk=" + std::string(IniFile::kMaxLineLength - 2, 'x') + "\n");
    {
        IniFile ini(path, nullptr, 0);
        EXPECT_EQ(ini.getValue("k", "s").size(), IniFile::kMaxLineLength - 2);
    }
}

TEST(IniFile, FailedLoadNeverOverwritesTheFile) {
    TempDir dir("updini");
    updtest::RecordingLog log;
    const std::string path = dir / "big.ini";
    // With "k=" in front the line is two bytes over the bound.
    const std::string content =
        "[s]\nfirst=1\nk=" + std::string(IniFile::kMaxLineLength, 'x') + "\nlast=2\n";
    write_text(path, content);
    {
        IniFile ini(path, &log, kFlags);
        EXPECT_TRUE(log.has("Line longer than 1048576 bytes in file '" + path + "'"))
            << log.all().substr(0, 500);
        // Nothing read before the long line is kept, so the object holds just the empty unnamed
        // section.
        EXPECT_EQ(ini.getValue("first", "s"), "");
        EXPECT_EQ(ini.sectionCount(), 1u);
        // Changes in memory still work after the failed load; only writing is refused, by save()
        // and by the destructor at the end of the scope.
        EXPECT_TRUE(ini.setValue("other", "1", "s", ""));
        EXPECT_FALSE(ini.save());
        EXPECT_TRUE(ini.modified());
    }
    // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of text.
    EXPECT_TRUE(read_text(path) == content);

    // Replacing the whole content is the caller's choice.
    {
        IniFile ini(path, &log, kFlags);
        // clear() lifts the refusal, so the destructor may replace the file.
        ini.clear();
        ini.setValue("k", "v", "fresh", "");
    }
    EXPECT_EQ(read_text(path), "[fresh]\nk=v\n");
}

TEST(IniFile, FullDiskKeepsTheOldFile) {
    TempDir dir("updini");
    updtest::SmallTmpfs disk(dir / "disk", "64k");
    // Mounting needs rights that a test run may lack; the test is then skipped, not failed.
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    updtest::RecordingLog log;
    const std::string path = dir / "disk/rollback.conf";
    write_text(path, "[s]\nk=old\n");
    IniFile ini(path, &log, kFlags);
    // 200 KiB cannot fit on a disk of 64 KiB, so the save has to fail partway.
    ini.setValue("k", std::string(200 * 1024, 'n'), "s", "");
    EXPECT_FALSE(ini.save());
    // Still modified after the failed save, so the content stays due for writing.
    EXPECT_TRUE(ini.modified());
    EXPECT_TRUE(log.has("Unable to save file '" + path + "'")) << log.all().substr(0, 500);
    EXPECT_EQ(read_text(path), "[s]\nk=old\n");
    // No temporary file is left beside it.
    std::vector<STRING> left;
    ASSERT_TRUE(VRUPD::enumerateFolder(dir / "disk/", left, nullptr, true));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].str(), path);
    // Room again: the retry writes the content kept.
    ini.setValue("k", "new", "s", "");
    // The short value replaces the 200 KiB one, so the file now fits.
    EXPECT_TRUE(ini.save());
    EXPECT_EQ(read_text(path), "[s]\nk=new\n");
}

}  // namespace
