/*
 * Turns what the engine reports during a check into the driver's counters, object list and
 * progress lines. An object's name comes first, detection messages then attach to that name, and
 * the closing call replaces the provisional code with the final bits. The container kind gathered
 * on the way is shared through the driver and is not reset here between files.
 */
#include "scanner/scanner_av_engine.h"

#include "scanner/qiv_scanner.h"
#include "scanner/scan_result.h"
#include "scanner/stop_flags.h"

using namespace scan_result;

// Reads the backup folder from the driver, whose settings must be in place by now.
ScannerAvEngine::ScannerAvEngine(QivScanner& driver, ScanEngine& engine)
    : driver_(driver), engine_(engine), backup_actions_(driver.settings().backup_folder) {}

void ScannerAvEngine::on_yield() {
    if (stop_requested)
        engine_.stop_scan();
    else
        driver_.beat();
}

void ScannerAvEngine::on_object_begin(const std::string& name) {
    current_object_ = name;
}

// Archive wins over packed: a file kind of 12 (4 | 8) reports 4. The last object's kind counts
// only when the file has neither bit.
uint32_t ScannerAvEngine::report_kind() const {
    if (driver_.file_kind_ & kArchive) return kArchive;
    if (driver_.file_kind_ & kPacked) return kPacked;
    return driver_.last_object_kind_;
}

void ScannerAvEngine::on_object_message(int type, const std::string& text) {
    ScanStatistics& s = driver_.stats_;
    switch (type) {
        case kObjectName:
            current_object_ = text;
            driver_.last_object_kind_ = kPlain;
            return;
        case kMsgInfected:
        case kMsgCured:
        case kMsgCureFailed:
        case kMsgWarning:
        case kMsgSuspicious: {
            // Both tables are indexed by the message type, so these five types must keep the
            // values 1 to 5 in this order.
            static constexpr uint32_t kCodes[] = {
                0, kCodeInfected, kCodeCured, kCodeCureFailed, kCodeWarning, kCodeSuspicion};
            uint32_t* counters[] = {nullptr,        &s.infected, &s.cured,
                                    &s.cure_failed, &s.warnings, &s.suspicious};
            uint32_t code = kCodes[type];
            ++*counters[type];
            auto& list = driver_.objects_;
            auto it = list.begin();
            while (it != list.end() && it->object != current_object_) ++it;
            if (it == list.end()) {
                list.push_back({current_object_, "", code});
                it = list.end() - 1;
            }
            // An entry already listed takes the new name but keeps its earlier code until
            // on_object_done.
            it->virus = text;
            // A copy, so the name survives any change to the list during the call.
            std::string object = it->object;
            driver_.progress(object, report_kind(), text, code);
            return;
        }
        case kMsgPacked:
        case kMsgArchive: {
            uint32_t kind = type == kMsgPacked ? kPacked : kArchive;
            if (driver_.first_container_.empty()) driver_.first_container_ = text;
            driver_.file_kind_ |= kind;
            driver_.last_object_kind_ = kind;
            ++(type == kMsgPacked ? s.packed : s.archives);
            driver_.scanObject(current_object_, kind, text);
            return;
        }
        default:
            return;
    }
}

void ScannerAvEngine::on_object_done(const std::string& name, uint32_t bits) {
    // A clean file itself gets no line here; clean objects inside it do.
    if (name == driver_.current_file_ && bits == 0) return;
    auto& list = driver_.objects_;
    auto it = list.begin();
    while (it != list.end() && it->object != name) ++it;
    if (it == list.end() && bits != 0) {
        list.push_back({name, "", bits});
        it = list.end() - 1;
    }
    constexpr uint32_t kDetections =
        kInfected | kWarning | kSuspicious | kCureFailed | kPartlyCured | kCured;
    // A detection bit means bits is nonzero, so the step above has left it on a real entry.
    if (bits & kDetections) {
        if (it->virus.empty()) {
            // A detection the engine never named is not reported.
            list.erase(it);
            return;
        }
        it->bits = bits;
    }
    ScanStatistics& s = driver_.stats_;
    if (bits & kProtected) {
        ++s.protected_;
        driver_.protected_seen_ = true;
    }
    if (bits & kError) ++s.errors;
    if (bits & kCorrupted) {
        driver_.corrupted_seen_ = true;
        ++s.corrupted;
    }
    // A plain detection was already reported with its message; kInfected alone adds no second
    // line, while kInfected | kRemoved does.
    if (bits == 0 || (bits & (kProtected | kRemoved | kCorrupted | kError | kCureIoError)))
        driver_.progress(name, report_kind(), "", bits);
}

// Answers whether a cure may go ahead. The backup comes before the question, and a failed one
// refuses the cure without asking.
bool ScannerAvEngine::before_cure() {
    if (!(driver_.settings_.scan_flags & kFlagCure)) return false;
    if (driver_.file_kind_ == kDevice) return true;
    if (!backup_actions_.backup_folder().empty()) {
        try {
            backup_actions_.backup(driver_.current_file_);
        } catch (const QivActions::Error&) {
            driver_.engine_result_code_ = QivScanner::kBackupFailedCode;
            return false;
        }
    }
    return driver_.askCure();
}
