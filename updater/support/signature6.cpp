/*
 * Runs signature 6 checks through the ZERN library, whose context, registry list and object list
 * sit in one State shared by a handle and its copies. Registry bytes collect in a map; the next
 * check hands the new ones to the library and prepares the set before it looks at a file. The
 * check then builds a fresh list with one object, attaches the file name as a hashing property,
 * runs the library's check, fetches the object back by identifier and reads from it which kind of
 * signature matched. A handle comes from create(), takes registries, checks, and ends with
 * release().
 */
#include "support/signature6.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <string>

#include "engine/update_result.h"
#include "support/local_file.h"
#include "zern/zern.h"

namespace VRUPD {

namespace {

struct ZernText {
    uint32_t code;
    const char* text;
};

// Scanned from the top by zernResultToString, so the order does not matter as long as no code
// appears twice. A code left out is still reported, by its number.
constexpr ZernText kZernTexts[] = {
    {ZERN_OBJECT_NOT_INITIALIZED, "Object is not initialized"},
    {ZERN_SIGNATURE_NOT_FOUND, "Signature is not found"},
    {ZERN_FAILED_TO_OPEN_FILE, "Failed to open file"},
    {ZERN_INVALID_REGISTRY_VERSION, "Invalid registry file version"},
    {ZERN_OBJECT_NOT_EQUAL, "Object is not equal"},
    {ZERN_FAILED_TO_WRITE_REGISTRY_FILE, "Failed to write registry file"},
    {ZERN_SIGNATURE_NOT_VALID, "Signature is not valid"},
    {ZERN_FAILED_TO_OPEN_REGISTRY_FILE, "Failed to open registry file"},
    {ZERN_KEY_NOT_FOUND, "Key is not found"},
    {ZERN_INVALID_REGISTRY_OBJECT_TYPE, "Invalid registry file object type"},
    {ZERN_SIZE_INVALID, "Size is invalid"},
    {ZERN_INVALID_PARAMETER, "Invalid parameter"},
    {ZERN_FAILED_TO_CREATE_SIGNATURE, "Failed to create signature"},
    {ZERN_FAILED_TO_CREATE_REGISTRY_FILE, "Failed to create registry file"},
    {ZERN_DATA_PROCESSING_ERROR, "Data processing error"},
    {ZERN_NOT_CHECKED_YET, "Object has not been checked yet"},
    {ZERN_FAILED_TO_CALCULATE_HASH, "Failed to calculate object hash"},
    {ZERN_REGISTRY_NOT_FOUND, "Registry is not found"},
    {ZERN_CALLBACK_READ_ERROR, "Callback read error"},
    {ZERN_HASH_NOT_FOUND, "Hash is not found"},
    {ZERN_UNKNOWN_ERROR, "Unknown error"},
    {ZERN_CRYPTO_LIBRARY_ERROR, "Crypto library error"},
    {ZERN_OBJECT_NOT_FOUND, "Object is not found"},
    {ZERN_INVALID_REGISTRY_FILE, "Invalid registry file"},
    {ZERN_ERROR_PROCESSING_LIST, "Error while processing object list"},
    {ZERN_MORE_THAN_ONE_KEY, "More then one key"},
    {ZERN_NOT_INITIALIZED, "not initialized"},
    {ZERN_FAILED_TO_WRITE_REGISTRY_TO_MEMORY, "Failed to write registry to memory"},
    {ZERN_PROPERTY_NOT_FOUND, "Property is not found"},
    {ZERN_ANOTHER_SIGNATURE_FOUND, "Another signature is found"},
    {ZERN_INVALID_BUFFER, "Invalid buffer"},
    {ZERN_ANOTHER_BASE_REGISTRY, "Another base registry found"},
    {ZERN_INVALID_OBJECT_TYPE, "Invalid object type"},
    {ZERN_SUCCESS, "success"},
    {ZERN_REGISTRY_SET_NOT_INITIALIZED, "Registry set is not initialized"},
    {ZERN_CANNOT_READ_REGISTRY_FILE, "Can not read registry file"},
};

// "'" + text + "'" pieces of the error texts.
STRING quoted(uint32_t code) {
    return STRING("'") + zernResultToString(code) + "'";
}

// The hashing property of a file: its base name lower-cased byte by byte,
// widened to 16-bit units, and a zero unit.
std::vector<uint8_t> fileNameProperty(const STRING& fileName) {
    std::string base = fileName.str();
    // A path without a slash is taken as a base name already; one that ends with a slash leaves an
    // empty name, and the property is then just the zero unit.
    const size_t slash = base.rfind('/');
    if (slash != std::string::npos) base = base.substr(slash + 1);
    // tolower needs a value in the unsigned char range; a byte above 0x7F would arrive negative
    // where char is signed.
    for (char& c : base) c = char(std::tolower(static_cast<unsigned char>(c)));
    const uint16_t* wide = STRING(base).toWideBuffer();
    size_t units = 0;
    while (wide[units]) ++units;
    std::vector<uint8_t> out;
    out.reserve(units * 2 + 2);
    // The bound is inclusive so that the closing zero unit goes out too, low byte first. For
    // 'dir/Ab' the result is 61 00 62 00 00 00: three units, six bytes.
    for (size_t i = 0; i <= units; ++i) {
        out.push_back(uint8_t(wide[i] & 0xFF));
        out.push_back(uint8_t(wide[i] >> 8));
    }
    return out;
}

}  // namespace

STRING zernResultToString(uint32_t code) {
    for (const ZernText& t : kZernTexts)
        if (t.code == code) return t.text;
    return STRING("Unknown Zern code ") + std::to_string(code);
}

// Handles hold only a raw pointer to this, so a registry added or a set prepared through one
// handle is seen by the others. The log for the traces of a check comes from the handle instead.
struct Signature6Checker::State {
    bool registrySetDirty = false;
    // Keyed by the full bytes, which is how a repeated registry is recognised. Map nodes do not
    // move on insertion, so the buffers passed to the library keep their address until release()
    // clears the map.
    std::map<std::vector<uint8_t>, bool> registries;  // bytes -> still to add to the list
    Log* log = nullptr;
    DTNode* context = nullptr;
    int32_t objectCounter = 0;
    DTNode* registryList = nullptr;
    DTNode* objectList = nullptr;
    Log* creatorLog = nullptr;

    // Warnings for every object of `list` that neither passed nor waits.
    static void reportListProblems(DTNode* list, const char* stage, Log* log) {
        if (!log || !list) return;
        uint32_t result = 0;
        // Identifier 0 ends the walk; each call also writes the result of the object it returns.
        for (uint32_t id = ZERN_FirstFailedObject(list, &result); id;
             id = ZERN_NextFailedObject(list, id, &result)) {
            if (result == ZERN_SUCCESS || result == ZERN_NOT_CHECKED_YET) continue;
            log->print("Warning: ZERN list is not correct (%s), object identifier %d, result '%s'",
                       stage, int(id), zernResultToString(result).c_str());
        }
    }

    // Adds the registries the list does not hold yet, then prepares the whole list again. On
    // failure registrySetDirty stays set, so the next check tries once more instead of running
    // against a set that was not prepared.
    bool prepareRegistrySet(STRING& errorText, Log* log) {
        if (!registryList) {
            if (log) log->print("Failed to create ZERN parameters list for signature check");
            return false;
        }
        for (auto& [bytes, pending] : registries) {
            if (!pending || bytes.empty()) continue;
            if (!ZERN_AddRegistryBuffer(registryList, 0, bytes.data(), uint32_t(bytes.size()),
                                        nullptr, nullptr)) {
                errorText +=
                    STRING("Signature 6 check error: failed to add registry to set, result ") +
                    quoted(ZERN_GetListResult(registryList));
                return false;
            }
            // Cleared one by one: if a later registry fails, the retry does not add this one to
            // the list a second time.
            pending = false;
        }
        const uint32_t r = ZERN_PrepareRegistrySet(context, registryList, 0);
        if (r != ZERN_SUCCESS) {
            errorText +=
                STRING("Signature 6 check error: failed to prepare registry set, result ") +
                quoted(r);
            return false;
        }
        reportListProblems(registryList, "preparing", log);
        registrySetDirty = false;
        return true;
    }
};

Signature6Checker Signature6Checker::create(Log* log) {
    Signature6Checker checker;
    checker.log_ = log;
    checker.state_ = new State;
    State& s = *checker.state_;
    s.log = log;
    // A null context stays in the state, and checkBuffer tests for it first. If only the list is
    // missing, registryList is null and prepareRegistrySet refuses.
    s.context = ZERN_Init(std::malloc, std::free, nullptr, 1);
    if (!s.context) {
        if (log) log->print("Failed to initialize ZERN library for signature check");
    } else if (ZERN_CreateList(&s.registryList) != ZERN_SUCCESS) {
        s.registryList = nullptr;
        if (log) log->print("Failed to create ZERN parameters list for signature check");
    }
    s.creatorLog = log;
    return checker;
}

// The lists go before the context, and the registry bytes outlive the lists built from them. A
// deletion that fails is only traced, and the rest is still freed. Copies made by silent() keep
// the old pointer, so none may be used after this call.
void Signature6Checker::release() {
    if (!state_) return;
    State& s = *state_;
    for (DTNode* list : {s.registryList, s.objectList}) {
        if (!list) continue;
        const uint32_t r = ZERN_DeleteList(list);
        if (r != ZERN_SUCCESS && s.log)
            s.log->print("Warning: delete ZERN list error, result '%s'",
                         zernResultToString(r).c_str());
    }
    if (s.context) {
        const uint32_t r = ZERN_Deinit(s.context, 0);
        if (r != ZERN_SUCCESS && s.log)
            s.log->print("Warning: failed to de-initialize ZERN library, result '%s'",
                         zernResultToString(r).c_str());
    }
    s.registries.clear();
    delete state_;
    state_ = nullptr;
}

Signature6Checker Signature6Checker::silent() const {
    // Only the handle's own log is cleared; State::log, which release() writes to, is shared and
    // stays.
    Signature6Checker copy = *this;
    copy.log_ = nullptr;
    return copy;
}

void Signature6Checker::addRegistry(const std::vector<uint8_t>& registry) {
    if (!state_ || registry.empty()) return;
    // emplace reports true only for bytes not held yet, so a repeated registry neither resets its
    // pending flag nor costs another preparation of the set.
    if (state_->registries.emplace(registry, true).second) state_->registrySetDirty = true;
}

// Forces a new preparation even when no registry is pending; prepareRegistrySet then skips the
// ones already added and prepares the same list.
void Signature6Checker::markRegistrySetDirty() {
    if (state_) state_->registrySetDirty = true;
}

bool Signature6Checker::registrySetDirty() const {
    return state_ && state_->registrySetDirty;
}

size_t Signature6Checker::registryCount() const {
    return state_ ? state_->registries.size() : 0;
}

// The steps build on each other: registry set, object list, object, name property, check,
// read-back. insideSigned is written only just before success; after a failure it holds what the
// caller put there.
bool Signature6Checker::checkBuffer(const std::vector<uint8_t>& data, const STRING& fileName,
                                    bool& insideSigned, STRING& errorText) {
    if (!state_ || !state_->context) {
        if (log_) log_->print("Signature 6 check error: library initialization error");
        return false;
    }
    State& s = *state_;
    if (s.registries.empty()) {
        errorText += "Signature 6 check error: registry set is empty";
        return false;
    }
    if (s.registrySetDirty && !s.prepareRegistrySet(errorText, log_)) return false;

    // The list of the previous check lives until here, or until release() if no check follows. The
    // pointer is nulled at once so that an early return cannot leave a deleted list to be deleted
    // again.
    if (s.objectList) ZERN_DeleteList(s.objectList);
    s.objectList = nullptr;
    if (ZERN_CreateList(&s.objectList) != ZERN_SUCCESS) {
        s.objectList = nullptr;
        errorText += STRING("Signature 6 check error: unable to create ZERN list, result '") +
                     zernResultToString(ZERN_GetListResult(nullptr));
        return false;
    }
    // The low 16 bits name the object in the list; 0 would ask the library
    // to draw a number of its own, and the object could not be fetched back.
    s.objectCounter = int32_t(uint32_t(s.objectCounter) + 1);
    // Counter 65535 becomes 65536, whose low 16 bits are 0; one more step gives 65537 and
    // identifier 1. An identifier may repeat after a wrap, since each list holds a single object.
    if ((uint32_t(s.objectCounter) & 0xFFFF) == 0)
        s.objectCounter = int32_t(uint32_t(s.objectCounter) + 1);
    const uint32_t identifier = uint32_t(s.objectCounter) & 0xFFFF;
    DTNode* object =
        ZERN_AddObjectBuffer(s.objectList, identifier, data.empty() ? nullptr : data.data(),
                             uint32_t(data.size()), nullptr, nullptr);
    if (!object) {
        errorText +=
            STRING(
                "Signature 6 check error: failed to add buffered file to ZERN library, result '") +
            zernResultToString(ZERN_GetListResult(s.objectList));
        return false;
    }
    State::reportListProblems(s.objectList, "adding object", log_);

    // The name must be attached before ZERN_CheckObjects runs: the listed hash covers it, so the
    // same bytes under another file name do not match.
    const std::vector<uint8_t> name = fileNameProperty(fileName);
    const uint32_t named =
        ZERN_SetHashingProperty(s.objectList, object, name.data(), uint32_t(name.size()));
    if (named != ZERN_SUCCESS) {
        errorText +=
            STRING("Signature 6 check error: failed to set hashing property file name, result '") +
            zernResultToString(named);
        return false;
    }

    const uint32_t checked = ZERN_CheckObjects(s.context, s.objectList, 0);
    if (checked != ZERN_SUCCESS) {
        errorText += "Signature 6 check failed";
        if (checked != ZERN_ERROR_PROCESSING_LIST)
            errorText += STRING(", generic result ") + quoted(checked);
        // The preset value marks that no failed object was found and is printed as an unknown
        // code. A list-processing error with an object result of ZERN_OBJECT_NOT_FOUND gives
        // "Signature 6 check failed, result 'Object is not found'"; a signature that is not valid
        // adds no result text.
        uint32_t first = 0xFFFFFFFFu;
        if (!ZERN_FirstFailedObject(s.objectList, &first)) first = 0xFFFFFFFFu;
        if (first != ZERN_SIGNATURE_NOT_VALID) errorText += STRING(", result ") + quoted(first);
        return false;
    }

    // The library's own pause before the object is read back.
    usleep(1000);
    usleep(1000);
    object = ZERN_GetObjectById(s.objectList, identifier, nullptr, nullptr);
    if (!object) {
        if (log_)
            log_->print(
                "Signature 6 check error: failed to get object with identifier %d from list, "
                "error '%s'",
                int(identifier), zernResultToString(ZERN_GetListResult(s.objectList)).c_str());
        return false;
    }
    State::reportListProblems(s.objectList, "checking if inside signature", log_);

    uint32_t type = 0;
    // Goes in as the room available and is compared afterwards, so a property of another width is
    // not taken for a type.
    uint32_t size = sizeof type;
    const uint32_t got = ZERN_GetObjectProperty(s.objectList, object, 4, &type, &size);
    if (got != ZERN_SUCCESS) {
        if (log_)
            log_->print(
                "Signature 6 check error: failed to determine if file is signed inside or not, "
                "unexpected code %s",
                zernResultToString(got).c_str());
        return false;
    }
    if (size != sizeof type) {
        if (log_)
            log_->print(
                "Signature 6 check error: unexpected signature type property size %d, "
                "expected %d",
                int(size), int(sizeof type));
        return false;
    }
    // Any value but 1 and 2 fails the call although the library's check passed, because
    // insideSigned could not be answered.
    if (type == 2) {
        insideSigned = true;
    } else if (type == 1) {
        insideSigned = false;
    } else {
        if (log_) log_->print("Signature 6 check error: unexpected signature type %d", int(type));
        return false;
    }
    return true;
}

bool Signature6Checker::checkFile(const STRING& path, bool& insideSigned, STRING& errorText) {
    std::vector<uint8_t> content;
    const UpdateResult r = LocalFile(path, log_).read(content);
    if (!isSuccess(r)) {
        errorText += STRING("Signature 6 check error: unable to read content of file '") + path +
                     "', result '" + updateResultText(r) + "'";
        return false;
    }
    // The path goes in whole, and fileNameProperty cuts it to the base name. The suffix below
    // names the file for check failures; the read error above already carries the path.
    if (!checkBuffer(content, path, insideSigned, errorText)) {
        errorText += STRING(". Current file '") + path + "'";
        return false;
    }
    return true;
}

}  // namespace VRUPD
