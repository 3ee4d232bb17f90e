// The result vocabulary of the scanner: the result bits the engine reports
// for a file or an object, their classification into one result code, the
// status names of report and console lines, and the texts of engine error
// codes. Pure functions; safe from any thread.
#ifndef QIV_SCANNER_SCAN_RESULT_H
#define QIV_SCANNER_SCAN_RESULT_H

#include <cstdint>
#include <string>

namespace scan_result {

// Result bits of an object or a file.
enum Bits : uint32_t {
    kInfected = 0x4,
    kCured = 0x8,
    kPartlyCured = 0x10,
    kCureFailed = 0x20,
    kWarning = 0x40,
    kSuspicious = 0x80,
    kProtected = 0x100,
    kCorrupted = 0x200,
    kRemoved = 0x400,
    kError = 0x800,
    kCureIoError = 0x1000,
};

// Classified result codes.
enum Code : uint32_t {
    kCodeOk = 0,
    kCodeInfected = 4,
    kCodeCured = 8,
    kCodePartlyCured = 16,
    kCodeCureFailed = 32,
    kCodeWarning = 64,
    kCodeSuspicion = 128,
    kCodeProtected = 256,
    kCodeCorrupted = 512,
    kCodeRemoved = 1024,
    kCodeError = 2048,
    kCodeCureIoError = 4128,
};

// Object kinds passed with object reports; the file kind combines 4 and 8.
enum Kind : uint32_t { kPlain = 2, kArchive = 4, kPacked = 8, kDevice = 16 };

// The result code of a bit set: the first rule of the table that applies.
uint32_t classify(uint32_t bits);
// "OK", "INFECTED", "CURED", "CUREFAILED", "WARNING", "SUSPICION",
// "PROTECTED", "CORRUPTED", "ERROR" for the classification of bits.
const char* status_name(uint32_t bits);
// The text of an engine error code ("Unknown error" for codes not in the table).
const char* engine_error_text(uint32_t code);

}  // namespace scan_result

#endif
