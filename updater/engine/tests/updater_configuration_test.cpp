// The updater configuration file's reader: accepted and refused documents,
// what each leaves in the record and traces, and the depth guard; the
// region stand-in.
#include "engine/updater_configuration.h"

#include <string>

#include <gtest/gtest.h>

#include "updtest/recording.h"

namespace {

using VRUPD::FileRecord;

struct Outcome {
    bool accepted;
    FileRecord record;
    updtest::RecordingLog log;
};

void parse(const std::string& document, Outcome& out) {
    LAX::Xml xml(document.data(), document.data() + document.size());
    out.accepted = VRUPD::UpdaterConfigurationReader(out.record, &out.log).parseElement(xml, 0);
}

FileRecord primaryIndexRecord() {
    FileRecord record("", "", VRUPD::kFileTypeIndex, true, 0);
    record.localPath = "/before/";
    return record;
}

// `levels` nested elements named `name`, the innermost self-closed and
// carrying a description when `name` is the section.
std::string nested(int levels, const std::string& name) {
    std::string text;
    for (int i = 1; i < levels; ++i) text += "<" + name + ">";
    text += "<" + name + "/>";
    for (int i = 1; i < levels; ++i) text += "</" + name + ">";
    return text;
}

TEST(UpdaterConfigurationReader, Documents) {
    const std::string kParentRefused =
        "Configuration file parse exception: 'Invalid parent section for UpdateFileDescription'";
    const std::string kNoName =
        "Configuration file parse exception: 'Primary index XML parse error: file name is not "
        "specified'";
    struct Case {
        const char* what;
        std::string document;
        bool accepted;
        std::string fileName;
        std::string relativeUrl;
        std::string localPath;
        std::string trace;  // a line holding it; empty: no trace at all
    } cases[] = {
        {"full description",
         "<?xml version=\"1.0\"?><UpdaterSettingsSection><!-- c --><UpdateFileDescription "
         "Filename=\"idx.xml\" RelativeSrvPath=\"srv/idx\" LocalPath=\"%BaseFolder%\" "
         "Other=\"x\"/></UpdaterSettingsSection>",
         true, "idx.xml", "srv/idx", "%BaseFolder%", ""},
        {"last duplicate and last description win",
         "<UpdaterSettingsSection><UpdateFileDescription Filename=\"a\" Filename=\"b\"/>"
         "<UpdateFileDescription Filename=\"c\" LocalPath=\"/l/\"/></UpdaterSettingsSection>",
         true, "c", "/", "/l/", ""},
        {"description as the root", "<UpdateFileDescription Filename=\"idx.xml\"/>", false, "", "/",
         "/before/", kParentRefused},
        {"description inside an unknown element",
         "<UpdaterSettingsSection><Extra><UpdateFileDescription Filename=\"idx.xml\"/></Extra>"
         "</UpdaterSettingsSection>",
         true, "", "/", "/before/", ""},
        {"description after an unknown sibling",
         "<UpdaterSettingsSection><Extra a=\"1\"/><UpdateFileDescription Filename=\"n.xml\"/>"
         "</UpdaterSettingsSection>",
         true, "n.xml", "/", "/before/", ""},
        {"section without description", "<UpdaterSettingsSection></UpdaterSettingsSection>", true,
         "", "/", "/before/", ""},
        {"only the relative path",
         "<UpdaterSettingsSection><UpdateFileDescription RelativeSrvPath=\"r\"/>"
         "</UpdaterSettingsSection>",
         false, "", "r", "/before/", kNoName},
        {"empty file name",
         "<UpdaterSettingsSection><UpdateFileDescription Filename=\"\"/>"
         "</UpdaterSettingsSection>",
         false, "", "/", "/before/", kNoName},
        {"no attribute at all",
         "<UpdaterSettingsSection><UpdateFileDescription/></UpdaterSettingsSection>", false, "",
         "/", "/before/",
         "Parsing primary index error: empty root update description file information section"},
        {"document ends after the description's start tag",
         "<UpdaterSettingsSection><UpdateFileDescription Filename=\"early.xml\">", true,
         "early.xml", "/", "/before/", ""},
        {"syntax error", "<UpdaterSettingsSection><UpdateFileDescription Filename=\"a\"/></Wrong>",
         false, "a", "/", "/before/", "Configuration XML file parse exception: '"},
        {"unknown root element", "<Settings><UpdateFileDescription Filename=\"x\"/></Settings>",
         true, "", "/", "/before/", ""},
        {"20 levels", nested(20, "Level"), true, "", "/", "/before/", ""},
        {"21 levels", nested(21, "Level"), false, "", "/", "/before/",
         "Configuration XML file parse error: recursive guard check failed"},
        {"21 levels of sections", nested(21, "UpdaterSettingsSection"), false, "", "/", "/before/",
         "Configuration XML file parse error: recursive guard check failed"},
        {"empty document", "", true, "", "/", "/before/", ""},
    };
    for (const auto& c : cases) {
        Outcome out{false, primaryIndexRecord(), {}};
        parse(c.document, out);
        EXPECT_EQ(out.accepted, c.accepted) << c.what << "\n" << out.log.all();
        EXPECT_EQ(out.record.fileName, c.fileName) << c.what;
        EXPECT_EQ(out.record.relativeUrl, c.relativeUrl) << c.what;
        EXPECT_EQ(out.record.localPath, c.localPath) << c.what;
        if (c.trace.empty()) {
            EXPECT_TRUE(out.log.lines().empty()) << c.what << "\n" << out.log.all();
        } else {
            EXPECT_TRUE(out.log.has(c.trace)) << c.what << "\n" << out.log.all();
            // One refusal, one trace (the empty section traces it twice).
            EXPECT_LE(out.log.lines().size(), 2u) << c.what << "\n" << out.log.all();
        }
    }
}

TEST(UpdaterConfigurationReader, EmptyDescriptionTracesBothLines) {
    Outcome out{false, primaryIndexRecord(), {}};
    parse("<UpdaterSettingsSection><UpdateFileDescription/></UpdaterSettingsSection>", out);
    EXPECT_FALSE(out.accepted);
    ASSERT_EQ(out.log.lines().size(), 2u) << out.log.all();
    EXPECT_EQ(out.log.lines()[1],
              "Configuration file parse exception: 'Empty root update description file "
              "information section'");

    // Without a log the refusal is the same.
    FileRecord record = primaryIndexRecord();
    const std::string doc = "<UpdateFileDescription Filename=\"x\"/>";
    LAX::Xml xml(doc.data(), doc.data() + doc.size());
    EXPECT_FALSE(VRUPD::UpdaterConfigurationReader(record, nullptr).parseElement(xml, 0));
}

TEST(DetectRegion, AnswersEveryRegion) {
    updtest::RecordingLog log;
    EXPECT_EQ(VRUPD::detectRegion(&log), "*");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0],
              "Automatic region dectection is not implemented, region defaulted to '*'");
    EXPECT_EQ(VRUPD::detectRegion(nullptr), "*");
}

}  // namespace
