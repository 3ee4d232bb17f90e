// Fuzzes the XML index reader with the input as an index document, in an
// update and in retranslation: whatever it reads, every record it keeps has
// a plain file name, and its folders hold no parent reference.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/callback_interface.h"
#include "engine/xml_index_reader.h"
#include "support/signature6.h"

namespace {

// Supplies the settings and variables the reader asks for from fixed values, so a run depends on
// the input alone.
class FuzzCallbacks : public VRUPD::CallbackInterface {
public:
    FuzzCallbacks() : VRUPD::CallbackInterface(nullptr), settings_(nullptr, 0, 0, STRING()) {
        settings_.pathVariables = {{"%Mirror%", "/srv/mirror"}};
    }
    VRUPD::UpdaterSettings& updaterSettings() override { return settings_; }
    bool expandVariable(const STRING& name, STRING& value, int) override {
        if (name == "BaseFolder")
            value = "/opt/product/bases";
        else if (name == "DataFolder")
            value = "/opt/product";
        else
            return false;
        // Other names return false with `value` untouched, so inputs reach the reader's handling
        // of unknown variables too.
        return true;
    }

private:
    VRUPD::UpdaterSettings settings_;
};

// A ".." component between slashes.
bool hasParent(const std::string& path) {
    // Whole components are compared: "a/../b" and a bare ".." match, "a..b" does not. The last
    // component has no slash after it and is taken up to the end of the string.
    size_t start = 0;
    for (;;) {
        const size_t end = path.find('/', start);
        const std::string part = path.substr(start, end == std::string::npos ? end : end - start);
        if (part == "..") return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built once and shared by all inputs, while records, checker and reader are new for each
    // pass.
    static FuzzCallbacks callbacks;
    const char* text = reinterpret_cast<const char*>(data);
    for (bool allVariants : {false, true}) {
        VRUPD::FileRecordList records;
        VRUPD::Signature6Checker checker = VRUPD::Signature6Checker::create(nullptr);
        VRUPD::XmlIndexReader reader(records, checker, "index/", allVariants, callbacks, nullptr);
        LAX::Xml xml(text, text + size);
        reader.parseElement(xml, 0);
        checker.release();
        for (const VRUPD::FileRecord& r : records) {
            const std::string name = r.fileName.str();
            // Such a name, joined to a folder, would point at the folder itself, its parent or
            // another folder.
            if (name.empty() || name == "." || name == ".." ||
                name.find_first_of("/\\") != std::string::npos)
                abort();
            // Both folders are checked, since file_transaction.cpp builds paths from a record's
            // relativeUrl as well.
            if (hasParent(r.localPath.str()) || hasParent(r.relativeUrl.str())) abort();
        }
    }
    return 0;
}
