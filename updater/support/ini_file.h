// VRUPD::IniFile: one ini file of the updater held in memory as an ordered
// list of sections with ordered keys and their comments. It is loaded when
// the object is made and written back by save(), or by the destructor when
// changes are pending. The updater keeps its rollback information
// ("rollback.conf") in one; it is independent of the configuration reader of
// the other programs.
//
// Saving never rewrites the file in place: the content goes to a new file
// beside it, is synced and renamed over the old one, so a crash or a full
// disk leaves either the old file or the new one. A file whose load failed
// (unreadable, a line over kMaxLineLength, a read error) is never written
// back unless the caller replaces the whole content with clear() first.
//
// Section and key names compare without case; values and comments are kept
// as they are. One object belongs to one thread.
#ifndef QIV_UPDATER_SUPPORT_INI_FILE_H
#define QIV_UPDATER_SUPPORT_INI_FILE_H

#include <cstdint>
#include <cstdio>
#include <list>
#include <string>
#include <vector>

#include "engine/log.h"

namespace VRUPD {

class IniFile {
public:
    struct Key {
        std::string name;
        std::string value;
        std::string comment;
    };
    struct Section {
        std::string name;  // empty for the leading unnamed section
        std::string comment;
        std::vector<Key> keys;
    };

    // Flags: setValue may add a missing section / a missing key.
    static constexpr int32_t kCreateSections = 2;
    static constexpr int32_t kCreateKeys = 4;
    // The longest line load() takes (line feed excluded); a longer one fails
    // the load.
    static constexpr size_t kMaxLineLength = 1024 * 1024;

    // Loads `fileName` at once (a missing file leaves the object empty);
    // `log` is borrowed and may be null.
    IniFile(const std::string& fileName, Log* log, int32_t flags);
    // Saves when changes are pending.
    virtual ~IniFile();
    IniFile(const IniFile&) = delete;
    IniFile& operator=(const IniFile&) = delete;

    // Adds the file's sections and keys to the content. False when the file
    // is missing, cannot be read, or holds a line over kMaxLineLength; in
    // the last two cases the content is reset to the unnamed section alone
    // and save() refuses to write until clear() is called.
    bool load();
    // Writes the content to the file (beside, synced, renamed). False when
    // there is no file name, the load failed, or writing failed; the old file
    // then stays as it was and the changes stay pending.
    bool save();

    const std::string& fileName() const { return fileName_; }
    bool modified() const { return modified_; }
    // Removes every section, the unnamed one included; the content is then
    // the caller's and may be saved even after a failed load.
    void clear();
    // The first section / key of that name, or null.
    Section* findSection(const std::string& name);
    Key* findKey(const std::string& key, const std::string& section);

    // The key's value; empty when the section or the key is missing.
    std::string getValue(const std::string& key, const std::string& section);
    // Sets an existing key's value and comment, or appends the key (flag
    // kCreateKeys), adding a missing section first (flag kCreateSections).
    // True when the key was set or appended.
    bool setValue(const std::string& key, const std::string& value, const std::string& section,
                  const std::string& comment);
    // setValue with kCreateKeys for this call.
    bool setValueCreatingKey(const std::string& key, const std::string& value,
                             const std::string& section, const std::string& comment);
    // The value as a decimal integer (leading blanks and a sign allowed,
    // stops at the first other character); INT32_MIN when empty or missing.
    int32_t getInt(const std::string& key, const std::string& section);
    bool setInt(const std::string& key, int32_t number, const std::string& section,
                const std::string& comment);
    // `byDefault` for an empty or missing value; else true for a value that
    // begins with "1" or is "true" or "yes" (any case).
    bool getBool(bool byDefault, const std::string& key, const std::string& section);
    // Writes "True" or "False".
    bool setBool(const std::string& key, bool value, const std::string& comment,
                 const std::string& section);
    bool setComment(const std::string& key, const std::string& comment, const std::string& section);
    bool setSectionComment(const std::string& section, const std::string& comment);
    // False, and no change, when a section of that name exists.
    bool addSection(const std::string& name, const std::string& comment);
    // addSection, then appends `keys` in order without looking for duplicates.
    bool addSectionWithKeys(const std::string& name, const std::string& comment,
                            const std::vector<Key>& keys);
    // Neither marks the content changed.
    bool removeKey(const std::string& key, const std::string& section);
    bool removeSection(const std::string& name);
    size_t sectionCount() const { return sections_.size(); }
    size_t totalKeys() const;

    // ---- inner steps ----
    // Name before the first "=" or ":" (trimmed) and everything after it
    // (not trimmed); without a separator the trimmed line and an empty value.
    static void splitKeyLine(const std::string& line, std::string& name, std::string& value);
    // Trimmed; "; " put in front unless it begins with ";" or "#".
    static std::string formatComment(const std::string& comment);
    // Without blanks at both ends; a text of blanks only stays as it is.
    static std::string trim(const std::string& text);

private:
    // Appends `text` and a line feed (unless it ends with one or with a
    // carriage return) to `out`.
    static void writeLine(std::string& out, const std::string& text);
    // Reads and parses the open file; false (traced) on an over-long line or
    // a read error.
    bool parse(std::FILE* file);
    // The content as it is written to the file.
    std::string render() const;
    // Writes `content` beside the file and renames it over the file.
    bool writeReplacing(const std::string& content);

    int32_t flags_;
    std::list<Section> sections_;
    std::string fileName_;
    bool modified_ = false;
    Log* log_;
    bool loadFailed_ = false;
};

}  // namespace VRUPD

#endif
