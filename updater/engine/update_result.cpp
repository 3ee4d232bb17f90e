/*
 * Gives result codes their fixed text and sorts them into success and network failure. The text
 * comes from a search through one constant table; the two predicates are switches of their own and
 * do not look at it. A new code therefore has to be entered in the table and, where it fits, in
 * the switches, separately. Nothing here keeps state, so calls may come in any order.
 */
#include "engine/update_result.h"

#include <string>

namespace VRUPD {

namespace {

// The text points at a string literal, so a row owns nothing and the table can be built at compile
// time.
struct ResultText {
    UpdateResult code;
    const char* text;
};

// Looked up in order; the first equal code wins.
constexpr ResultText kResultTexts[] = {
    {0, "Success"},
    {1, "Failed to create folder"},
    {2, "Not enough permissions"},
    {3, "No such file or directory"},
    {6, "File does not exist on update source"},
    {9, "No source contains valid update files or source list is not configured"},
    {10, "All files are up-to-date"},
    {11, "Not all components are updated"},
    {15, "Incorrect product configuration"},
    {17, "Invalid file signature"},
    {18, "File operation failure"},
    {19, "Operation canceled"},
    {20, "Bases local version is newer"},
    {21, "Files to perform rollback operation absent or damaged"},
    {22, "Index file damaged. File is not valid XML structure or does not exist"},
    {27, "Updater logic error"},
    {28, "Download error"},
    {29, "Connection has been closed by remote host"},
    {30, "Network operation timeout expired"},
    {31, "Failed to authorize on FTP server"},
    {32, "Failed to authorize on proxy server"},
    {33, "Failed to resolve source DNS name"},
    {34, "Failed to connect to Administration Server"},
    {35, "Retranslation successful and update is not requested"},
    {36, "Neither update nor retranslation is requested"},
    {37, "Update successful, but retranslation failed"},
    {38, "Connection to source can not be established"},
    {39, "Application aborted update after downloaded bases check"},
    {41, "Failed to establish connection to proxy server"},
    {42, "Proxy server DNS name resolution error"},
    // The byte 0xF1 stands where "connect" has its "c": the text is shown as
    // it always was.
    {43,
     "Connection to Administration Server failed. Invalid Control Center Transport identifier: "
     "either receiver was deleted or conne"
     "\xF1"
     "t was already called for this receiver"},
    {44, "Connection to failed, Administration Server is busy and can not handle requests now"},
    {45, "Connection failed. Physical connection to Administration Server error"},
    {46, "Connection to Control Center network agent physical error"},
    {47, "Connection to Master Administration Server physical error"},
    {48, "Connection to Administration Server failed, unknown error"},
    {49, "Failed to receive file from Administration Server, invalid arguments for transport"},
    {50, "Failed to receive file, Control Center transport file receive error"},
    {51, "Failed to receive file, unknown Control Center transport receive operation error"},
    {100, "Update source is selected"},
    {101, "Administration Server source is selected"},
    {102, "Proxy server is selected"},
    {103, "Download file started"},
    {104, "File downloaded"},
    {105, "New file installed"},
    {107, "File updated"},
    {108, "File rolled back"},
    {109, "Update task started"},
    {110, "Update finished"},
    {111, "Retranslation task started"},
    {112, "Retranslation finished"},
    {113, "Rollback task started"},
    {114, "Rollback finished"},
    {116, "DNS name resolved"},
    {117, "Component is not updated"},
    {118, "Generate list of files to download"},
    {119, "Replacing files"},
};

}  // namespace

// Searches from the top; 17 gives "Invalid file signature". Each call builds a new STRING.
STRING updateResultText(UpdateResult code) {
    for (const auto& entry : kResultTexts)
        if (entry.code == code) return STRING(entry.text);
    // Reached by a code without a row, negative ones included: 12 gives "unknown error code 12". A
    // new enumerator without a row still compiles and ends up here.
    return STRING("unknown error code ") + std::to_string(code);
}

// 37 counts as success because the update itself went through. 36 does not, although
// updateFromSource treats it as a settled result like 10 and 20. Journal events fall to the
// default as well.
bool isSuccess(UpdateResult code) {
    switch (code) {
        case UPD_SUCCESS:
        case UPD_ALL_UP_TO_DATE:
        case UPD_NOT_ALL_COMPONENTS_UPDATED:
        case UPD_LOCAL_BASES_NEWER:
        case UPD_RETRANSLATION_ONLY_SUCCESS:
        case UPD_UPDATE_OK_RETRANSLATION_FAILED:
            return true;
        default:
            return false;
    }
}

// Accepts the same codes as isConnectionFailure in updater.cpp, which keeps its own list, so a
// change to one does not reach the other.
bool isNetworkError(UpdateResult code) {
    switch (code) {
        case UPD_DOWNLOAD_ERROR:
        case UPD_CONNECTION_CLOSED:
        case UPD_NETWORK_TIMEOUT:
        case UPD_PROXY_AUTHORIZATION_FAILED:
        case UPD_SOURCE_DNS_FAILED:
        case UPD_ADMIN_SERVER_CONNECT_FAILED:
        case UPD_CONNECTION_NOT_ESTABLISHED:
            return true;
        default:
            // Covers 41 to 51, both ends included; 39 and 52 are outside. It relies on every code
            // in that stretch being a network failure, so one of another kind must get a number
            // elsewhere.
            return code >= UPD_PROXY_CONNECT_FAILED && code <= UPD_ADMIN_RECEIVE_UNKNOWN_ERROR;
    }
}

}  // namespace VRUPD
