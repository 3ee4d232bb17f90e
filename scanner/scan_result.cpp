/*
 * Reduces a set of result bits to one code, names that code with a status word, and puts engine
 * error numbers into text. The word is chosen from the code, so reordering the rules changes the
 * words too. Nothing here keeps state.
 */
#include "scanner/scan_result.h"

namespace scan_result {

uint32_t classify(uint32_t bits) {
    struct Rule {
        uint32_t bit;
        uint32_t code;
    };
    // Order decides when several bits are set: 0x4 | 0x8 counts as cured, but 0x4 | 0x10 stays
    // infected because kPartlyCured comes after kInfected.
    static constexpr Rule kRules[] = {
        {kCureFailed, kCodeCureFailed}, {kCureIoError, kCodeCureIoError},
        {kCured, kCodeCured},           {kInfected, kCodeInfected},
        {kSuspicious, kCodeSuspicion},  {kWarning, kCodeWarning},
        {kCorrupted, kCodeCorrupted},   {kPartlyCured, kCodePartlyCured},
        {kProtected, kCodeProtected},   {kRemoved, kCodeRemoved},
        {kError, kCodeError},
    };
    if (bits == 0) return kCodeOk;
    for (const Rule& rule : kRules) {
        if (bits & rule.bit) return rule.code;
    }
    // Nonzero bits that match no rule, such as 0x1, count as infected, not as clean.
    return kCodeInfected;
}

// A code works here as well as bits: kCodeCureIoError (4128 = 0x1020) contains kCureFailed, which
// matches first and yields the same word.
const char* status_name(uint32_t bits) {
    switch (classify(bits)) {
        case kCodeOk:
        case kCodeRemoved:
            return "OK";
        case kCodeCureFailed:
        case kCodeCureIoError:
            return "CUREFAILED";
        case kCodeCured:
        case kCodePartlyCured:
            return "CURED";
        case kCodeSuspicion:
            return "SUSPICION";
        case kCodeWarning:
            return "WARNING";
        case kCodeCorrupted:
            return "CORRUPTED";
        case kCodeProtected:
            return "PROTECTED";
        case kCodeError:
            return "ERROR";
        default:
            return "INFECTED";
    }
}

// The texts are string literals, so the pointer stays valid. 0x8000000D and 0x8000000E fall to the
// default.
const char* engine_error_text(uint32_t code) {
    switch (code) {
        case 0:
            return "No error";
        case 0x80000000u:
            return "Unexpected error";
        case 0x80000001u:
            return "File not found";
        case 0x80000002u:
            return "Directory not found";
        case 0x80000003u:
            return "Bad format";
        case 0x80000004u:
            return "Corrupted AV base";
        case 0x80000005u:
            return "Integrity check failed";
        case 0x80000006u:
            return "Buffer too small";
        case 0x80000007u:
            return "Invalid argument";
        case 0x80000008u:
            return "Engine already created";
        case 0x80000009u:
            return "Engine not ready";
        case 0x8000000Au:
            return "Engine is busy";
        case 0x8000000Bu:
            return "Permission denied";
        case 0x8000000Cu:
            return "Out of memory";
        case 0x8000000Fu:
            return "Scan error";
        default:
            return "Unknown error";
    }
}

}  // namespace scan_result
