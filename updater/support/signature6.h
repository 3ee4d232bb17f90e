// Signature 6 of update files: a file is valid when its GOST hash (with its
// lower-cased file name) is listed in a registry of the signed registry set,
// or when it carries an inside signature that verifies with a key of that
// set. The ZERN library does the work; the checker feeds it the registries
// and keys that the index files carry inline, prepares the registry set
// again whenever new ones arrived, and checks one file or buffer at a time.
//
// The checker is a small handle: copies share one state, created by create()
// and freed by release() (exactly once, by the owner). One checker per
// attempt on a source; it and the ZERN library are used from one thread.
// No check throws: failures answer false and append their text to the
// caller's error text (several failures of one call add up).
#ifndef QIV_UPDATER_SUPPORT_SIGNATURE6_H
#define QIV_UPDATER_SUPPORT_SIGNATURE6_H

#include <cstdint>
#include <vector>

#include "engine/log.h"
#include "support/STRING.h"

namespace VRUPD {

class CallbackInterface;

class Signature6Checker {
public:
    Signature6Checker() = default;

    // A checker with its own ZERN context; `log` (borrowed, may be null)
    // receives the traces. A checker whose library failed to start still
    // exists; every check of it fails.
    static Signature6Checker create(Log* log);
    // Frees the lists, the context and the registries; the handle becomes
    // empty. Nothing for an empty handle.
    void release();
    bool valid() const { return state_ != nullptr; }
    // A handle on the same state whose checks write no trace (release only
    // through the original).
    Signature6Checker silent() const;

    // Adds the bytes of a registry or key file (copied) for the next check;
    // empty bytes and bytes already held are ignored.
    void addRegistry(const std::vector<uint8_t>& registry);
    // Checks `data` as the file `fileName` (its base name, lower-cased, is
    // hashed with it). On success `insideSigned` tells whether the file
    // carries its own signature (else its hash is listed in a registry).
    bool checkBuffer(const std::vector<uint8_t>& data, const STRING& fileName, bool& insideSigned,
                     STRING& errorText);
    // Reads the whole file and checks it under its path.
    bool checkFile(const STRING& path, bool& insideSigned, STRING& errorText);
    // Reads the registries and keys of an index-format XML document into the
    // checker; the document's file records are discarded. Built with the
    // index reader in the engine (engine/file_signatures.cpp).
    void readKeys(const std::vector<uint8_t>& document, CallbackInterface& callbacks);

    // The registry set is prepared again at the next check (after keys are
    // read). Nothing for an empty handle.
    void markRegistrySetDirty();
    // For tests: the registry set will be prepared again at the next check.
    bool registrySetDirty() const;
    // Registries held.
    size_t registryCount() const;

private:
    struct State;

    Log* log_ = nullptr;
    State* state_ = nullptr;
};

// The text of a ZERN result code, or "Unknown Zern code " and the code as an
// unsigned decimal number.
STRING zernResultToString(uint32_t code);

}  // namespace VRUPD

#endif
