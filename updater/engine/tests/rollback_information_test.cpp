// The rollback information: reading "rollback.conf" (gaps, missing keys),
// saving an update's list (statuses, MD5 of the saved copies, excluded
// components) in its exact written form, and that save and remove reach the
// disk at once.
#include "engine/rollback_information.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/checksums.h"
#include "engine/encoders.h"
#include "qivtest/temp_dir.h"
#include "support/local_file.h"
#include "updtest/recording.h"

namespace {

using qivtest::read_text;
using qivtest::TempDir;
using qivtest::write_text;
using VRUPD::FileRecord;
using VRUPD::FileRecordList;
using VRUPD::IniFile;
using VRUPD::RollbackInformation;

// Saving starts from a rollback.conf that does not exist yet, so the file object must be allowed
// to create sections and keys. The tests go both ways through the same text form: hand-written
// files are read into records, and records are saved, compared with the exact text and read back.
constexpr int32_t kFlags = IniFile::kCreateSections | IniFile::kCreateKeys;

// The change status decides what save does with the record: Unchanged is left out, Modified needs
// a saved copy for its MD5, and Added is written without one.
FileRecord record(const std::string& name, const std::string& url, const std::string& local,
                  VRUPD::ChangeStatus status, std::vector<std::string> components = {}) {
    FileRecord r(STRING(name), STRING(url), VRUPD::kFileTypeBase, false, 0);
    r.localPath = local;
    r.components = std::move(components);
    r.transaction.changeStatus = status;
    return r;
}

// Gives the MD5 as it stands in the file: the 16 raw bytes in base64. The result is read as a C
// string, so this counts on base64Encode ending its bytes with a zero.
std::string md5Text(const std::string& content) {
    uint8_t digest[16];
    VRUPD::calcMD5(reinterpret_cast<const uint8_t*>(content.data()), uint32_t(content.size()),
                   digest);
    std::vector<uint8_t> text = VRUPD::base64Encode(digest, 16);
    return std::string(reinterpret_cast<const char*>(text.data()));
}

// The section name has to repeat the value of the entry key: entry(0, "a", ...) starts with
// "[AvailableForRollback:0(a)]", which is where "entry0=0(a)" points.
std::string entry(int n, const std::string& name, const std::string& body) {
    return "[AvailableForRollback:" + std::to_string(n) + "(" + name + ")]\n" + body;
}

// Incomplete information is no error: readRollbackFiles returns true in each of these cases.
// Entries are read by counting up, so a missing entry2 ends the list and a sound entry3 is never
// reached. An entry whose section lacks a value is skipped instead, and the next one is still
// read.
TEST(RollbackInformation, Reads) {
    const std::string md5 = md5Text("old");
    struct Case {
        const char* what;
        std::string content;
        std::vector<std::string> names;  // records read, in order
        // Empty means that the log is not checked, not that it has to be empty.
        std::string trace;               // a line that must be traced
    } cases[] = {
        {"no file", "", {}, ""},
        {"no entry0", "[AvailableForRollback]\nentry1=1(a)\n", {}, ""},
        {"gap at entry2",
         "[AvailableForRollback]\nentry0=0(a)\nentry1=1(b)\nentry3=3(d)\n" +
             entry(0, "a",
                   "FileName=a\nRelativeSrvPath=/\nLocalPath=/p/\nChangeStatus=Modified\n") +
             entry(1, "b", "FileName=b\nRelativeSrvPath=/\nLocalPath=/p/\nChangeStatus=Added\n") +
             entry(3, "d", "FileName=d\nRelativeSrvPath=/\nLocalPath=/p/\nChangeStatus=Modified\n"),
         {"a", "b"},
         ""},
        {"no LocalPath: skipped",
         "[AvailableForRollback]\nentry0=0(a)\nentry1=1(b)\n" +
             entry(0, "a", "FileName=a\nRelativeSrvPath=/\nChangeStatus=Modified\n") +
             entry(1, "b", "FileName=b\nRelativeSrvPath=/\nLocalPath=/p/\nChangeStatus=Added\n"),
         {"b"},
         "Invalid content of 'AvailableForRollback:0(a)' section, skipping"},
        {"no section of the entry",
         "[AvailableForRollback]\nentry0=0(a)\n",
         {},
         "Read rollback file information error: no 'FileName' value found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir("updrbinfo");
        const std::string path = dir / "rollback.conf";
        // Empty content leaves the file missing altogether, which must read as an empty list.
        if (!c.content.empty()) write_text(path, c.content);
        updtest::RecordingLog log;
        IniFile ini(path, &log, kFlags);
        RollbackInformation info(ini, &log);
        FileRecordList list;
        // A record already in the list shows that reading appends and does not clear; the names
        // are therefore collected from index 1.
        list.push_back(record("kept", "/", "/k/", VRUPD::kAdded));
        EXPECT_TRUE(info.readRollbackFiles(list));
        std::vector<std::string> names;
        for (size_t i = 1; i < list.size(); ++i) names.push_back(list[i].fileName.str());
        EXPECT_EQ(names, c.names);
        if (!c.trace.empty()) {
            EXPECT_TRUE(log.has(c.trace)) << log.all();
        }
    }
}

TEST(RollbackInformation, ReadsEveryField) {
    TempDir dir("updrbinfo");
    const std::string md5 = md5Text("old content");
    const std::string path =
        dir.write("rollback.conf", "[AvailableForRollback]\nentry0=0(base.avc)\nentry1=1(x)\n" +
                                       entry(0, "base.avc",
                                             "FileName=base.avc\nRelativeSrvPath=bases/av/\n"
                                             "LocalPath=/opt/bases/\nChangeStatus=Modified\n"
                                             "Components=Core;;Extra,KAV\nMD5=" +
                                                 md5 + "\n") +
                                       entry(1, "x",
                                             "FileName=x\nRelativeSrvPath=/\nLocalPath=/p/\n"
                                             "ChangeStatus=Renamed\n"));
    IniFile ini(path, nullptr, kFlags);
    RollbackInformation info(ini, nullptr);
    FileRecordList list;
    ASSERT_TRUE(info.readRollbackFiles(list));
    ASSERT_EQ(list.size(), 2u);
    const FileRecord& r = list[0];
    EXPECT_EQ(r.fileName, "base.avc");
    EXPECT_EQ(r.relativeUrl, "bases/av/");
    EXPECT_EQ(r.localPath, "/opt/bases/");
    EXPECT_EQ(r.transaction.changeStatus, VRUPD::kModified);
    // Both ';' and ',' separate components, and the empty piece between two separators is dropped:
    // "Core;;Extra,KAV" gives three names.
    EXPECT_EQ(r.components, (std::vector<std::string>{"Core", "Extra", "KAV"}));
    // The base64 text has been decoded back into the raw digest.
    EXPECT_EQ(r.md5.size(), 16u);
    // Reading restores the status but sets no current location.
    EXPECT_TRUE(r.transaction.currentLocation.empty());
    EXPECT_TRUE(list[1].md5.empty());
    // The status text "Renamed" is not known, so it reads as Unchanged; the record itself is kept.
    EXPECT_EQ(list[1].transaction.changeStatus, VRUPD::kUnchanged);

    // Without a file name both directions fail, each with its own trace.
    IniFile unnamed("", nullptr, kFlags);
    updtest::RecordingLog log;
    RollbackInformation none(unnamed, &log);
    EXPECT_FALSE(none.readRollbackFiles(list));
    EXPECT_FALSE(none.save(list, "/r/", ""));
    EXPECT_TRUE(log.has("Failed to read rollback information, because file name is not specified"));
    EXPECT_TRUE(log.has("Failed to create rollback, because file name is not specified"));
}

TEST(RollbackInformation, SavesAtOnceInItsWrittenForm) {
    TempDir dir("updrbinfo");
    const std::string rollback = dir / "rb/";
    ASSERT_TRUE(VRUPD::createFolderRecursively(rollback + "bases", nullptr));
    // Copies are laid out by relative path under the rollback folder, and "/" stands for the
    // folder itself. There is none for new.avc, because an added file had no old version.
    write_text(rollback + "bases/a.avc", "old a");
    write_text(rollback + "root.xml", "old root");
    const std::string path = dir / "rollback.conf";
    updtest::RecordingLog log;
    IniFile ini(path, &log, kFlags);
    RollbackInformation info(ini, &log);
    FileRecordList list;
    // This unchanged record comes first on purpose: entries are numbered by what is written, not
    // by list position, so a.avc becomes entry0.
    list.push_back(record("same.avc", "bases/", "/p/b/", VRUPD::kUnchanged));
    list.push_back(record("a.avc", "bases/", "/p/b/", VRUPD::kModified, {"Core", "Extra"}));
    list.push_back(record("new.avc", "bases/", "/p/b/", VRUPD::kAdded));
    list.push_back(record("root.xml", "/", "/p/", VRUPD::kModified));
    // The text expected next is exact, including the order of sections and keys. An added file
    // gets no MD5 line, while Components is written even when it is empty.
    ASSERT_TRUE(info.save(list, rollback, "")) << log.all();
    // On disk while the object lives.
    EXPECT_EQ(read_text(path),
              "[AvailableForRollback]\nentry0=0(a.avc)\nentry1=1(new.avc)\nentry2=2(root.xml)\n"
              "[AvailableForRollback:0(a.avc)]\nFileName=a.avc\nRelativeSrvPath=bases/\n"
              "LocalPath=/p/b/\nChangeStatus=Modified\nComponents=Core,Extra\nMD5=" +
                  md5Text("old a") +
                  "\n"
                  "[AvailableForRollback:1(new.avc)]\nFileName=new.avc\nRelativeSrvPath=bases/\n"
                  "LocalPath=/p/b/\nChangeStatus=Added\nComponents=\n"
                  "[AvailableForRollback:2(root.xml)]\nFileName=root.xml\nRelativeSrvPath=/\n"
                  "LocalPath=/p/\nChangeStatus=Modified\nComponents=\nMD5=" +
                  md5Text("old root") + "\n");
    // Nothing is left waiting for a later write, so the record would survive the process ending
    // here.
    EXPECT_FALSE(ini.modified());
    EXPECT_TRUE(log.has("Rollback file list saved successfully"));
    EXPECT_TRUE(
        log.has("Saving rollback files: , a.avc Modified, new.avc Added, root.xml "
                "Modified"))
        << log.all();

    // Read back by another object, as a later rollback run does.
    {
        // A second file object makes sure that the values come from disk and not from the memory
        // of the first.
        IniFile again(path, nullptr, kFlags);
        RollbackInformation reader(again, nullptr);
        FileRecordList read;
        ASSERT_TRUE(reader.readRollbackFiles(read));
        ASSERT_EQ(read.size(), 3u);
        EXPECT_TRUE(read[1].md5.empty());
        EXPECT_EQ(read[2].relativeUrl, "/");
    }

    // A saved copy missing: nothing changes.
    FileRecordList broken = list;
    // The good records come before the one without a copy, so a save that wrote as it went would
    // be caught by the two comparisons below.
    broken.push_back(record("gone.avc", "bases/", "/p/b/", VRUPD::kModified));
    const std::string before = read_text(path);
    EXPECT_FALSE(info.save(broken, rollback, ""));
    EXPECT_TRUE(log.has("Rollback is not created, failed to calculate md5 for '" + rollback +
                        "bases/gone.avc'"));
    EXPECT_EQ(read_text(path), before);
    // The entries in memory must be untouched as well, or the next write would carry a half-made
    // list to disk.
    EXPECT_EQ(ini.getValue("entry2", "AvailableForRollback"), "2(root.xml)");

    // All unchanged: an empty record, at once.
    FileRecordList unchanged;
    unchanged.push_back(record("same.avc", "bases/", "/p/b/", VRUPD::kUnchanged));
    // Saving a list without changes succeeds and drops the earlier record, so a later rollback
    // cannot act on an older update.
    EXPECT_TRUE(info.save(unchanged, rollback, ""));
    EXPECT_EQ(read_text(path), "");

    // Saved again so that remove has a record to delete.
    ASSERT_TRUE(info.save(list, rollback, ""));
    info.remove();
    EXPECT_EQ(read_text(path), "");
    EXPECT_FALSE(ini.modified());
}

TEST(RollbackInformation, ExcludedComponents) {
    // An empty list on either side allows the file: nothing is excluded, or the file belongs to no
    // component.
    EXPECT_TRUE(RollbackInformation::componentsAllowed({}, {"Core"}));
    EXPECT_TRUE(RollbackInformation::componentsAllowed({"Core"}, {}));
    TempDir dir("updrbinfo");
    const std::string rollback = dir / "rb/";
    ASSERT_TRUE(VRUPD::createFolderRecursively(rollback, nullptr));
    for (const char* name : {"core.avc", "cores.avc", "plain.avc", "both.avc"})
        write_text(rollback + name, name);
    IniFile ini(dir / "rollback.conf", nullptr, kFlags);
    RollbackInformation info(ini, nullptr);
    FileRecordList list;
    // With "Core;Extra" excluded, "core" and "EXTRA" match regardless of letter case, and one
    // match among several components is enough. "Cores" stays because whole names are compared,
    // and a record without components stays too. Of the four records two are written.
    list.push_back(record("core.avc", "/", "/p/", VRUPD::kModified, {"core"}));
    list.push_back(record("cores.avc", "/", "/p/", VRUPD::kModified, {"Cores"}));
    list.push_back(record("plain.avc", "/", "/p/", VRUPD::kModified));
    list.push_back(record("both.avc", "/", "/p/", VRUPD::kModified, {"Other", "EXTRA"}));
    ASSERT_TRUE(info.save(list, rollback, "Core;Extra"));
    FileRecordList read;
    ASSERT_TRUE(info.readRollbackFiles(read));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].fileName, "cores.avc");
    EXPECT_EQ(read[1].fileName, "plain.avc");
}

}  // namespace
