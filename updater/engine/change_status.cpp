// The change status of an index entry against its local file: inline
// content, signature 5 text and MD5 each decide alone; otherwise the date
// against the local consistent set, and the signature 6 check of the local
// file where the dates cannot be compared.
#include <cstdint>

#include "engine/checksums.h"
#include "engine/file_list_builder.h"
#include "engine/updater.h"
#include "engine/xml_index_reader.h"
#include "support/local_file.h"
#include "support/signature5.h"
#include "support/update_date.h"

namespace VRUPD {

namespace {

// Turns a date text into a number, so that two dates are compared by time and not by spelling.
uint64_t dateSeconds(const STRING& text) {
    return static_cast<uint64_t>(parseUpdateDate(text));
}

}  // namespace

// Leaves the reason for the answer in note on each path. The first kind of evidence the record
// carries decides: with both a signature 5 and an MD5, the MD5 is never looked at.
ChangeStatus FileListBuilder::compareWithLocal(const FileRecord& record, STRING& note) {
    note = STRING();
    CallbackInterface& callbacks = updater.callbacks();
    const STRING path = callbacks.localFolderOf(record, retranslation) + record.fileName;
    const LocalFile local(path, log);
    if (!fileExists(local)) {
        note = "original files does not exist";
        return kAdded;
    }
    if (record.isInlined()) {
        std::vector<uint8_t> content;
        const UpdateResult read = local.read(content);
        if (!isSuccess(read)) {
            if (log)
                log->print(
                    "Failed to detect change state for inlined file '%s', file operation error "
                    "'%s'",
                    path.c_str(), updateResultText(read).c_str());
            note = "inlined file can not be read";
            // A file that exists but cannot be read counts as added, just like a missing one, so
            // the entry is not taken for unchanged.
            return kAdded;
        }
        if (content == record.inlinedContent) {
            note = "inlined file is not changed";
            return kUnchanged;
        }
        note = "inlined file is changed";
        return kModified;
    }
    if (!record.signature5.empty()) {
        if (checkSignature5Etalon(path, record.signature5, log)) {
            note = "signature 5 is not changed";
            return kUnchanged;
        }
        note = "signature 5 is changed";
        return kModified;
    }
    if (!record.md5.empty()) {
        std::vector<uint8_t> digest;
        if (!calcFileMD5(path, digest)) {
            note = "failed to calculate md5 hash";
            return kAdded;
        }
        if (digest == record.md5) {
            note = "md5 unchanged";
            return kUnchanged;
        }
        note = "md5 changed";
        return kModified;
    }

    note = STRING("date from index '") + record.date + "', " +
           (localConsistent ? "local bases are consistent" : "local bases are not consistent");
    if (!record.date.empty() && localConsistent) {
        // The answer for a local file that is as new as the index entry or newer. From a
        // user-specified source it becomes kModified: an entry of 10 May against a local file of
        // 12 May is unchanged for the vendor's sources, but modified for the user's.
        ChangeStatus notNewer = kUnchanged;
        if (updater.sources().currentIsNotVendor()) {
            notNewer = kModified;
            note += ", dates are ignored for user-specified sources";
        }
        FileRecord found = record;
        // A file absent from the local set has no date to compare, so control falls through to the
        // signature 6 check at the end.
        if (!localFiles.findCopy(record, found, retranslation)) {
            note += ", file is not found in local consistent set";
        } else if (record.isIndex()) {
            // For an index the date is read from the local file itself; for other files below it
            // is the one recorded in the local set.
            const STRING localDate = readIndexDate(path, callbacks, log);
            if (localDate.empty()) {
                note += ", index file is found in local consistent set with empty date";
            } else if (dateSeconds(record.date) > dateSeconds(localDate)) {
                note += STRING(
                            ", modified index file is found in local consistent set, date from "
                            "file '") +
                        localDate + "'";
                return kModified;
            } else {
                note += STRING(", ") + changeStatusText(notNewer) +
                        " index file is found in local consistent set, date from file '" +
                        localDate + "'";
                return notNewer;
            }
        } else {
            const STRING& localDate = found.date;
            if (localDate.empty()) {
                note +=
                    ", not-index file is found in local consistent set, but there is no date in "
                    "index specified";
            } else if (dateSeconds(record.date) > dateSeconds(localDate)) {
                note += STRING(
                            ", modified not-index file is found in local consistent set with "
                            "date '") +
                        localDate + "'";
                return kModified;
            } else {
                note += STRING(", ") + changeStatusText(notNewer) +
                        " not-index file is found in local consistent set with date '" + localDate +
                        "'";
                return notNewer;
            }
        }
    }
    // Reached when the entry has no date, the local set is not consistent, the file is not in the
    // set or its local date is empty. The note gathered so far is kept and extended.
    bool insideSigned = false;
    STRING error;
    if (signature6Checker.checkFile(path, insideSigned, error)) {
        // A passed check is not enough when the signature lies inside the file: the answer is
        // still kModified, so the file is downloaded again.
        if (insideSigned) {
            note += ", inside signature 6 check unchanged (file needs being downloaded)";
            return kModified;
        }
        note += ", signature 6 check unchanged";
        return kUnchanged;
    }
    note += STRING(", signature 6 check changed (") + error + ")";
    return kModified;
}

}  // namespace VRUPD
