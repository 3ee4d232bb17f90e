// Index files read by the XML index reader: documents as a table with the
// records and trace lines they give, the refusals of names and folders that
// lead outside the product, sub-environments, and the date of an index file.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/xml_index_reader.h"
#include "qivtest/temp_dir.h"
#include "updtest/callbacks.h"
#include "updtest/recording.h"

namespace {

struct Outcome {
    bool ok = false;
    VRUPD::FileRecordList records;
    std::vector<std::string> trace;
    std::string date;
    size_t registries = 0;
    std::vector<VRUPD::UpdateSettingsVariable> variables;
};

class IndexReader : public ::testing::Test {
protected:
    IndexReader() {
        callbacks_.setVariable("BaseFolder", "/opt/product/bases");
        callbacks_.setVariable("DataFolder", "/opt/product");
        callbacks_.settings().pathVariables = {{"%Mirror%", "/srv/mirror"}};
    }

    Outcome parse(const std::string& document, bool allVariants = false,
                  const std::string& indexUrl = "index/") {
        Outcome out;
        updtest::RecordingLog log;
        VRUPD::Signature6Checker checker = VRUPD::Signature6Checker::create(nullptr);
        VRUPD::XmlIndexReader reader(out.records, checker, indexUrl, allVariants, callbacks_, &log);
        LAX::Xml xml(document.data(), document.data() + document.size());
        out.ok = reader.parseElement(xml, 0);
        out.trace = log.lines();
        out.date = reader.updateDate().str();
        out.registries = checker.registryCount();
        out.variables = reader.updateSettingsVariables();
        checker.release();
        return out;
    }

    static std::string files(const std::string& body) {
        return "<UpdateFiles UpdateDate=\"31012026 1200\">" + body + "</UpdateFiles>";
    }

    updtest::TestCallbacks callbacks_;
};

// Documents that are refused or read without records: the answer, the
// number of records and the one trace line.
TEST_F(IndexReader, DocumentTable) {
    std::string deep = "<a/>";
    for (int i = 0; i < 19; ++i) deep = "<a>" + deep + "</a>";
    std::string tooDeep = "<a></a>";
    for (int i = 0; i < 19; ++i) tooDeep = "<a>" + tooDeep + "</a>";
    struct Case {
        const char* what;
        std::string document;
        bool ok;
        size_t records;
        std::string trace;  // empty: no trace
    } cases[] = {
        {"unknown root", "<Other><FileDescription Filename=\"a\"/></Other>", true, 0, ""},
        {"no date", "<UpdateFiles/>", false, 0,
         "Index file parse exception: 'Invalid date format '''"},
        {"date of another form", "<UpdateFiles UpdateDate=\"2006-01-31\"/>", false, 0,
         "Index file parse exception: 'Invalid date format '2006-01-31''"},
        {"file without name", files("<FileDescription LocalPath=\"%BaseFolder%\"/>"), false, 0,
         "Index file parse exception: 'File name is not specified while parsing XML file "
         "section'"},
        {"bad file date", files("<FileDescription Filename=\"a\" FileDate=\"x\"/>"), false, 0,
         "Index file parse exception: 'Invalid date format 'x''"},
        {"settings without name", files("<UpdateSettings Value=\"v\"/>"), false, 0,
         "Index file parse exception: ''UpdateSettings' variable name is not specified: '', "
         "while parsing XML index file'"},
        {"settings without value", files("<UpdateSettings Name=\"n\"/>"), false, 0,
         "Index file parse exception: ''UpdateSettings' value is not specified: 'n', while "
         "parsing XML index file'"},
        {"records before a refusal stay",
         files("<FileDescription Filename=\"a\"/><FileDescription/>"), false, 1,
         "Index file parse exception: 'File name is not specified while parsing XML file "
         "section'"},
        {"20 levels, the last self-closed", deep, true, 0, ""},
        {"20 levels, the last an empty pair", tooDeep, false, 0,
         "Parse error: too deep index file XML structure"},
        {"missing end tag", "<UpdateFiles UpdateDate=\"31012026 1200\">", false, 0,
         "Index XML file parse error: '-3'"},
        {"syntax error", "<UpdateFiles UpdateDate=\"31012026 1200\"></Other>", false, 0,
         "Index file XML parse exception: 'XML:ending tag not found'"},
        // Names and folders that lead outside the product's folders.
        {"file name with parent folders", files("<FileDescription Filename=\"../../x\"/>"), false,
         0,
         "Index file parse exception: 'Invalid file name '../../x' while parsing XML index "
         "file'"},
        {"file name with a back slash", files("<FileDescription Filename=\"a\\b\"/>"), false, 0,
         "Index file parse exception: 'Invalid file name 'a\\b' while parsing XML index file'"},
        {"file name ..", files("<FileDescription Filename=\"..\"/>"), false, 0,
         "Index file parse exception: 'Invalid file name '..' while parsing XML index file'"},
        {"file name .", files("<FileDescription Filename=\".\"/>"), false, 0,
         "Index file parse exception: 'Invalid file name '.' while parsing XML index file'"},
        {"server folder with ..",
         files("<FileDescription Filename=\"a\" ServerFolder=\"../../etc/\"/>"), false, 0,
         "Index file parse exception: 'Invalid folder '../../etc/' in 'ServerFolder' while "
         "parsing XML index file'"},
        {"relative path with ..",
         files("<FileDescription Filename=\"a\" RelativeSrvPath=\"a\\..\\..\\b\"/>"), false, 0,
         "Index file parse exception: 'Invalid folder 'a\\..\\..\\b' in 'RelativeSrvPath' while "
         "parsing XML index file'"},
        {"local path with ..",
         files("<FileDescription Filename=\"a\" LocalPath=\"%BaseFolder%/../../etc\"/>"), false, 0,
         "Index file parse exception: 'Invalid folder '%BaseFolder%/../../etc' in 'LocalPath' "
         "while parsing XML index file'"},
        {"local path outside", files("<FileDescription Filename=\"a\" LocalPath=\"/etc\"/>"), false,
         0,
         "Index file parse exception: 'Local folder '/etc/' lies outside the product folders, "
         "while parsing XML index file'"},
        {"local path through the environment",
         files("<FileDescription Filename=\"a\" LocalPath=\"%QIV_UPD48_TEST_HOME%\"/>"), false, 0,
         "Index file parse exception: 'Local folder '%QIV_UPD48_TEST_HOME%/' lies outside the "
         "product folders, while parsing XML index file'"},
        {"sub-environment value leading out",
         files("<FileDescription Filename=\"a\" LocalPath=\"%BaseFolder%/%V%\" "
               "SubEnvrnmnt=\"V=(../../..)\"/>"),
         false, 0,
         "Index file parse exception: 'Local folder '/' lies outside the product folders, while "
         "parsing XML index file'"},
        {"sub-environment value leading out of the source",
         files("<FileDescription Filename=\"a\" RelativeSrvPath=\"%V%/x\" "
               "SubEnvrnmnt=\"V=(..)\"/>"),
         false, 0,
         "Index file parse exception: 'Invalid server folder '../x/' while parsing XML index "
         "file'"},
        {"local path in a settings folder",
         files("<FileDescription Filename=\"a\" LocalPath=\"/srv/mirror/x\"/>"), true, 1, ""},
        {"local path in the product folder",
         files("<FileDescription Filename=\"a\" LocalPath=\"%DataFolder%/lib\"/>"), true, 1, ""},
    };
    ASSERT_EQ(::setenv("QIV_UPD48_TEST_HOME", "/opt/product/bases", 1), 0);
    for (const Case& c : cases) {
        Outcome o = parse(c.document);
        EXPECT_EQ(o.ok, c.ok) << c.what;
        EXPECT_EQ(o.records.size(), c.records) << c.what;
        if (c.trace.empty()) {
            EXPECT_TRUE(o.trace.empty()) << c.what << ": " << (o.trace.empty() ? "" : o.trace[0]);
        } else {
            ASSERT_EQ(o.trace.size(), 1u) << c.what;
            EXPECT_EQ(o.trace[0], c.trace) << c.what;
        }
    }
    ::unsetenv("QIV_UPD48_TEST_HOME");
}

TEST_F(IndexReader, RecordsAndAttributes) {
    Outcome o = parse(
        files("<UpdateSettings Name=\"%Key%\" Type=\"t\" Value=\"v\" Other=\"x\"/>"
              "<FileDescription Filename=\"daily.avc\" ServerFolder=\"bases/\" FileSize=\"12a\" "
              "UpdateType=\"patch\" UpdateObligation=\"optional\" MD5=\"AAEC\" FileSign=\"s5\" "
              "FileDate=\"01022026 0930\" ComponentID=\"KAV;Core,,X\" ApplicationID=\"1046\" "
              "Build=\"1100-1200;B\" Comment=\"c\" ToAppVersion=\"6\" LocalizationSet6=\"ls\" "
              "LocalizationSetCC=\"cc\" FixName=\"f\" Unknown=\"u\"/>"
              "<FileDescription Filename=\"daily.avc\" RelativeSrvPath=\"bases/\" FileSize=\"-1\" "
              "LocalPath=\"%DataFolder%\">"
              "<LocLang Lang=\"en\"/><FromAppVersion Version=\"5.0\"/><OS Name=\"Linux\"/>"
              "<Ignored><LocLang Lang=\"xx\"/></Ignored>"
              "</FileDescription>"
              "<FileDescription Filename=\"zero.bin\" FileSize=\"0\"/>"));
    ASSERT_TRUE(o.ok) << (o.trace.empty() ? "" : o.trace[0]);
    EXPECT_EQ(o.date, "31012026 1200");
    ASSERT_EQ(o.variables.size(), 1u);
    EXPECT_EQ(o.variables[0].name.str() + o.variables[0].type.str() + o.variables[0].value.str(),
              "%Key%tv");
    ASSERT_EQ(o.records.size(), 3u);
    const VRUPD::FileRecord& a = o.records[0];
    EXPECT_EQ(a.relativeUrl.str(), "index/bases/");
    EXPECT_EQ(a.localPath.str(), "/opt/product/bases/");
    EXPECT_EQ(a.originalLocalPath.str(), "%BaseFolder%");
    EXPECT_EQ(a.size, -1);
    EXPECT_EQ(a.type, VRUPD::kFileTypePatch);
    EXPECT_FALSE(a.mandatory);
    EXPECT_EQ(a.md5, (std::vector<uint8_t>{0, 1, 2}));
    EXPECT_EQ(a.signature5.str(), "s5");
    EXPECT_EQ(a.date.str(), "01022026 0930");
    EXPECT_EQ(a.components, (std::vector<std::string>{"KAV", "Core", "X"}));
    // The later of ApplicationID and Build replaces the filter.
    EXPECT_EQ(a.applicationFilter.toString().str(), "B;1100-1200");
    EXPECT_EQ(a.comment.str() + a.toAppVersion.str() + a.localizationSet.str() +
                  a.localizationSetCC.str() + a.fixName.str(),
              "c6lsccf");
    EXPECT_TRUE(a.languages.empty());

    const VRUPD::FileRecord& b = o.records[1];
    EXPECT_EQ(b.relativeUrl.str(), "bases/");
    EXPECT_EQ(b.localPath.str(), "/opt/product/");
    EXPECT_EQ(b.originalLocalPath.str(), "%DataFolder%");
    EXPECT_EQ(b.size, -1);
    // Only the second description gets the language; nothing inside an
    // unknown element counts.
    EXPECT_EQ(b.languages.size(), 1u);
    EXPECT_EQ(b.languages[0].str(), "en");
    ASSERT_EQ(b.applicationVersions.size(), 1u);
    ASSERT_EQ(b.operatingSystems.size(), 1u);
    EXPECT_EQ(b.operatingSystems[0].toString().str(), "Linux");
    EXPECT_EQ(o.records[2].size, 0);
}

// A registry over a two-value sub-environment: two records in
// retranslation, its body handed to the checker once.
TEST_F(IndexReader, SubEnvironments) {
    const std::string registry = files(
        "<Registry Filename=\"keys.reg\" UpdateType=\"REGISTRY\" Body=\"VlJyZw==\" "
        "RelativeSrvPath=\"reg/%LANG%/\" ComponentID=\"c-%LANG%\" "
        "SubEnvrnmnt=\"LANG=(en,de);EMPTY=();;BAD;X=Y=Z\"><LocLang Lang=\"%LANG%\"/></Registry>");
    Outcome all = parse(registry, true);
    ASSERT_TRUE(all.ok) << (all.trace.empty() ? "" : all.trace[0]);
    ASSERT_EQ(all.records.size(), 2u);
    EXPECT_EQ(all.registries, 1u);
    EXPECT_EQ(all.records[0].relativeUrl.str(), "reg/en/");
    EXPECT_EQ(all.records[1].relativeUrl.str(), "reg/de/");
    EXPECT_EQ(all.records[1].components[0], "c-de");
    EXPECT_EQ(all.records[0].type, VRUPD::kFileTypeRegistry);
    EXPECT_EQ(all.records[0].inlinedContent, (std::vector<uint8_t>{'V', 'R', 'r', 'g'}));

    // An update takes one value: the first, or the one the settings select.
    Outcome one = parse(registry);
    ASSERT_EQ(one.records.size(), 1u);
    EXPECT_EQ(one.records[0].relativeUrl.str(), "reg/en/");
    callbacks_.settings().pathVariables.push_back({"%LANG%", "de"});
    one = parse(registry);
    ASSERT_EQ(one.records.size(), 1u);
    EXPECT_EQ(one.records[0].relativeUrl.str(), "reg/de/");
    callbacks_.settings().pathVariables.back().value = "fr";
    EXPECT_EQ(parse(registry).records[0].relativeUrl.str(), "reg/en/");

    // An empty value list is skipped: the reference stays.
    Outcome empty = parse(
        files("<FileDescription Filename=\"a\" ComponentID=\"%E%\" SubEnvrnmnt=\"E=()\"/>"), true);
    ASSERT_EQ(empty.records.size(), 1u);
    EXPECT_EQ(empty.records[0].components[0], "%E%");

    // A "VRKEY" without a body gives nothing to the checker.
    EXPECT_EQ(parse(files("<Registry Filename=\"k\" UpdateType=\"VRKEY\"/>")).registries, 0u);
}

TEST_F(IndexReader, IndexDate) {
    qivtest::TempDir dir;
    const std::string good = dir.path() + "/good.xml";
    const std::string empty = dir.path() + "/empty.xml";
    const std::string bad = dir.path() + "/bad.xml";
    qivtest::write_text(good, files("<FileDescription Filename=\"a\"/>"));
    qivtest::write_text(empty, "");
    qivtest::write_text(bad, "<UpdateFiles UpdateDate=\"31012026 1200\">");
    updtest::RecordingLog log;
    EXPECT_EQ(VRUPD::readIndexDate(good, callbacks_, &log).str(), "31012026 1200");
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(VRUPD::readIndexDate(empty, callbacks_, &log).str(), "");
    EXPECT_TRUE(log.has("Failed to get date from XML index file '" + empty +
                        "', file is corrupted, file size is 0"));
    EXPECT_EQ(VRUPD::readIndexDate(bad, callbacks_, &log).str(), "");
    EXPECT_TRUE(log.has("Failed to get date from XML index file '" + bad + "', parse error"));
    EXPECT_EQ(VRUPD::readIndexDate(dir.path() + "/missing.xml", callbacks_, &log).str(), "");
    EXPECT_TRUE(log.has("Failed to get date from XML index file '" + dir.path() +
                        "/missing.xml', failed to read file, result '"));
    EXPECT_EQ(VRUPD::readIndexDate(good, callbacks_, nullptr).str(), "31012026 1200");
}

}  // namespace
