// Result codes of the updater and its journal events. Every operation of the
// update engine and of its support libraries answers one UpdateResult; the
// journal events 100 to 119 share the same number space. Each code has one
// fixed English text (the table lives in update_result.cpp, once), which the
// traces, the console, the log and the report of the updater show.
//
// Callers decide with isSuccess(), never by comparing with 0 alone.
// Pure functions, safe from any thread.
#ifndef QIV_UPDATER_ENGINE_UPDATE_RESULT_H
#define QIV_UPDATER_ENGINE_UPDATE_RESULT_H

#include <cstdint>

#include "support/STRING.h"

namespace VRUPD {

using UpdateResult = int32_t;

enum : UpdateResult {
    UPD_SUCCESS = 0,
    UPD_FOLDER_CREATION_FAILED = 1,
    UPD_NOT_ENOUGH_PERMISSIONS = 2,
    UPD_NO_SUCH_FILE = 3,
    UPD_FILE_NOT_ON_SOURCE = 6,
    UPD_NO_VALID_SOURCE = 9,
    UPD_ALL_UP_TO_DATE = 10,
    UPD_NOT_ALL_COMPONENTS_UPDATED = 11,
    UPD_INCORRECT_CONFIGURATION = 15,
    UPD_INVALID_SIGNATURE = 17,
    UPD_FILE_OPERATION_FAILURE = 18,
    UPD_CANCELED = 19,
    UPD_LOCAL_BASES_NEWER = 20,
    UPD_ROLLBACK_FILES_ABSENT = 21,
    UPD_INDEX_DAMAGED = 22,
    UPD_LOGIC_ERROR = 27,
    UPD_DOWNLOAD_ERROR = 28,
    UPD_CONNECTION_CLOSED = 29,
    UPD_NETWORK_TIMEOUT = 30,
    UPD_FTP_AUTHORIZATION_FAILED = 31,
    UPD_PROXY_AUTHORIZATION_FAILED = 32,
    UPD_SOURCE_DNS_FAILED = 33,
    UPD_ADMIN_SERVER_CONNECT_FAILED = 34,
    UPD_RETRANSLATION_ONLY_SUCCESS = 35,
    UPD_NOTHING_REQUESTED = 36,
    UPD_UPDATE_OK_RETRANSLATION_FAILED = 37,
    UPD_CONNECTION_NOT_ESTABLISHED = 38,
    UPD_ABORTED_AFTER_CHECK = 39,
    UPD_PROXY_CONNECT_FAILED = 41,
    UPD_PROXY_DNS_FAILED = 42,
    UPD_ADMIN_INVALID_TRANSPORT_ID = 43,
    UPD_ADMIN_SERVER_BUSY = 44,
    UPD_ADMIN_PHYSICAL_ERROR = 45,
    UPD_AGENT_PHYSICAL_ERROR = 46,
    UPD_MASTER_ADMIN_PHYSICAL_ERROR = 47,
    UPD_ADMIN_UNKNOWN_ERROR = 48,
    UPD_ADMIN_INVALID_ARGUMENTS = 49,
    UPD_ADMIN_FILE_RECEIVE_ERROR = 50,
    UPD_ADMIN_RECEIVE_UNKNOWN_ERROR = 51,

    // Journal events.
    UPD_EVENT_SOURCE_SELECTED = 100,
    UPD_EVENT_ADMIN_SOURCE_SELECTED = 101,
    UPD_EVENT_PROXY_SELECTED = 102,
    UPD_EVENT_DOWNLOAD_STARTED = 103,
    UPD_EVENT_FILE_DOWNLOADED = 104,
    UPD_EVENT_FILE_INSTALLED = 105,
    UPD_EVENT_FILE_UPDATED = 107,
    UPD_EVENT_FILE_ROLLED_BACK = 108,
    UPD_EVENT_UPDATE_STARTED = 109,
    UPD_EVENT_UPDATE_FINISHED = 110,
    UPD_EVENT_RETRANSLATION_STARTED = 111,
    UPD_EVENT_RETRANSLATION_FINISHED = 112,
    UPD_EVENT_ROLLBACK_STARTED = 113,
    UPD_EVENT_ROLLBACK_FINISHED = 114,
    UPD_EVENT_DNS_RESOLVED = 116,
    UPD_EVENT_COMPONENT_NOT_UPDATED = 117,
    UPD_EVENT_BUILDING_DOWNLOAD_LIST = 118,
    UPD_EVENT_REPLACING_FILES = 119,
};

// The code's text, or "unknown error code " and the code in decimal for a
// code without an entry.
STRING updateResultText(UpdateResult code);

// True exactly for 0, 10, 11, 20, 35 and 37.
bool isSuccess(UpdateResult code);

// True for the failures of the network or of a remote peer: 28, 29, 30, 32,
// 33, 34, 38 and 41 to 51. The transports map such a failure of a connection
// step to their own connection result.
bool isNetworkError(UpdateResult code);

}  // namespace VRUPD

#endif
