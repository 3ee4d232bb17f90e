// netFTP: the FTP transport of a transfer session. It fetches the session's
// current file over the session's FTP control connection (opened and logged
// in on first use, kept from file to file of one source) and one data
// connection per file: passive, falling back to active for the file when
// the passive connection cannot be made, or active. A partly fetched local
// file is resumed with REST. Made for one getFile call; pending reply text
// goes with the object, the connections stay in the session.
//
// The data connection only ever goes to, or is only ever taken from, the
// control connection's peer: an address named by PASV or a connection from
// elsewhere is not used. Command arguments (file names, user name,
// password) holding CR, LF or NUL are refused, and a reply line is bounded.
//
// Nothing throws; results are update result codes, explained in trace lines
// (never with the password). One thread.
#pragma once

#include <memory>
#include <string>

#include "transport/net_transfer.h"

class UpdaterSocket;

class netFTP : public NetTransfer {
public:
    using NetTransfer::NetTransfer;
    ~netFTP() override;

    // 0 when the file arrived; 6 for a missing file, 31 for a refused login,
    // 19 when cancelled, 2, 3 or 18 when the file cannot be written, 27, 28,
    // 29, 30 or 38 for the connection or the server's replies.
    VRUPD::UpdateResult getFile() override;
    // Closes the data connection and the session's target file.
    void closeTarget() override;

    VRUPD::UpdateResult ensureSession();
    VRUPD::UpdateResult openSession();
    VRUPD::UpdateResult connectControl();
    VRUPD::UpdateResult login();
    // `resumeOffset` becomes the offset the server accepted (0: the whole
    // file).
    VRUPD::UpdateResult startDataTransfer(uint32_t& resumeOffset);
    VRUPD::UpdateResult openPassiveData(bool& connectFailed);
    VRUPD::UpdateResult openActiveData(UpdaterSocket& listener);
    VRUPD::UpdateResult sendCommand(const std::string& command, const std::string& argument);
    VRUPD::UpdateResult readReplyLine(std::string& line);
    VRUPD::UpdateResult skipPositiveReplies(std::string& line);
    VRUPD::UpdateResult waitLoggedIn();
    VRUPD::UpdateResult waitTransferComplete();
    void closeDataConnection();
    // Ends the FTP session: QUIT (nothing awaited) and the control
    // connection closed.
    void quit();

    static bool isPositiveReply(int code);
    // The number at the start of a reply line (0 when none).
    static int replyCode(const std::string& line);

private:
    std::string pending_;
};
