// One-time set-up of libgcrypt for the updater's digests and signature
// checks. Every user of libgcrypt in the updater calls initGcrypt() before
// its first libgcrypt call; later calls return at once. Thread-safe.
#pragma once

namespace VRUPD {

// Checks the library version and finishes its initialisation (without secure
// memory: the updater hashes public data only), unless the process did so.
void initGcrypt();

}  // namespace VRUPD
