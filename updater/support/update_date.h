// Update dates of the index files: "DDMMYYYY HHMM" (day, month, four-digit
// year, a blank, hour and minute), taken as UTC. Pure functions.
#ifndef QIV_UPDATER_SUPPORT_UPDATE_DATE_H
#define QIV_UPDATER_SUPPORT_UPDATE_DATE_H

#include <ctime>

#include "support/STRING.h"

namespace VRUPD {

// True when the text begins with a date of that form; what follows it does
// not matter. False for the empty text.
bool isValidUpdateDate(const STRING& text);

// Seconds since 1970-01-01 00:00 UTC of the date at the start of the text;
// 0 when there is none (the callers' "no date").
time_t parseUpdateDate(const STRING& text);

}  // namespace VRUPD

#endif
