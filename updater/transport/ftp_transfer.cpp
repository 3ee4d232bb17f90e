/*
 * Downloads files over FTP, with a control connection that is kept in the session's source between
 * files and a new data connection for each file. getFile drives the work: ensureSession connects
 * and logs in unless a control socket is already there, startDataTransfer sets up the data
 * connection and requests the file, and a loop copies the data until the server closes.
 * sendCommand writes commands and readReplyLine takes replies one line at a time. Some replies are
 * not read right after their command, so later readers have to pass over leftover positive ones.
 */
#include "transport/ftp_transfer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "engine/callback_interface.h"
#include "support/error_text.h"
#include "support/host_name_cache.h"
#include "support/local_file.h"
#include "support/url.h"
#include "transport/transfer_session.h"
#include "transport/updater_socket.h"

#ifndef QIV_FTP_ANONYMOUS_PASSWORD
// Sent as the password when both the configured password and the source's identity are empty. A
// build can define the macro itself to replace it.
#define QIV_FTP_ANONYMOUS_PASSWORD "MopGliders_Vink@"
#endif

using namespace VRUPD;

namespace {

constexpr size_t kControlPiece = 1024;
constexpr size_t kDataPiece = 102400;
// A reply line longer than this without its CR LF is no reply.
constexpr size_t kMaxPendingText = 8192;

// The explicit length 3 puts the NUL into the searched set; without it the literal would end
// before that character.
bool holdsLineBreakOrNul(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// The peer address (network order) of a connected socket, or 0.
uint32_t peerAddress(int descriptor) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET)
        return 0;
    return peer.sin_addr.s_addr;
}

}  // namespace

netFTP::~netFTP() = default;

// Codes that the waiting loops read past. 150, 227, 250 and 350 are left out on purpose of those
// loops: they are the answers that end a wait in skipPositiveReplies, so adding one here would
// make it read on for a reply that may never come.
bool netFTP::isPositiveReply(int code) {
    switch (code) {
        case 0:
        case 200:
        case 220:
        case 225:
        case 226:
        case 230:
        case 331:
        case 332:
            return true;
        default:
            return false;
    }
}

// Takes the number at the start of the line: "220-Welcome" gives 220, and a line that starts with
// a word gives 0.
int netFTP::replyCode(const std::string& line) {
    return int(std::strtol(line.c_str(), nullptr, 10));
}

// Returns the next reply line that has a code and turns the code into a result: 550 means the file
// is not there, 530 a refused login, other codes from 400 up a download error, and the rest
// success. `line` holds the reply in the error cases that come from a code too, so callers can
// still inspect it.
UpdateResult netFTP::readReplyLine(std::string& line) {
    SourceAddress& source = session_.source();
    for (;;) {
        if (!source.controlSocket) {
            if (log_)
                log_->print("Unable to check FTP response: bad FTP control connection socket");
            return UPD_LOGIC_ERROR;
        }
        size_t end;
        while ((end = pending_.find("\r\n")) == std::string::npos) {
            // Tested before each receive, so the buffer can grow to at most 8192 + 1024 = 9216
            // bytes before an unfinished line is refused.
            if (pending_.size() > kMaxPendingText) {
                if (log_)
                    log_->print("FTP response line longer than %d bytes without its end",
                                int(kMaxPendingText));
                return UPD_DOWNLOAD_ERROR;
            }
            char piece[kControlPiece];
            UpdateResult r = UPD_SUCCESS;
            const int got = source.controlSocket->receive(piece, int(sizeof piece), r);
            if (r != UPD_SUCCESS) {
                if (log_)
                    log_->print("Check FTP response failed, result '%s'",
                                updateResultText(r).c_str());
                return r;
            }
            // Only the bytes before a NUL are kept; the rest of that piece is dropped, so no NUL
            // gets into pending_.
            const char* zero = static_cast<const char*>(memchr(piece, 0, size_t(got)));
            pending_.append(piece, zero ? size_t(zero - piece) : size_t(got));
        }
        line = pending_.substr(0, end);
        // One receive can bring several replies. With "331 a" and "230 b" in the buffer, each
        // ended by CR LF, this call takes the first and leaves the second for the next call.
        pending_.erase(0, end + 2);
        // Two characters or fewer cannot hold a three-digit code, so an empty line is an error as
        // well.
        if (line.size() <= 2) {
            if (log_)
                log_->print("Bad size for FTP response code received from server: '%s'",
                            line.c_str());
            return UPD_DOWNLOAD_ERROR;
        }
        if (log_) log_->print("Response from FTP server: '%s'", line.c_str());
        const int code = replyCode(line);
        if (code == 550) return UPD_FILE_NOT_ON_SOURCE;
        if (code == 530) return UPD_FTP_AUTHORIZATION_FAILED;
        if (code >= 400) return UPD_DOWNLOAD_ERROR;
        // A line without a leading number, such as the inner text of a multi-line reply, is logged
        // and passed over.
        if (code != 0) return UPD_SUCCESS;
    }
}

// Finds the answer to the latest command behind older replies. After login the 200 for TYPE is
// still unread, so a PASV may be followed by "200" and then "227"; 200 is skipped and `line` ends
// up with the 227 reply.
UpdateResult netFTP::skipPositiveReplies(std::string& line) {
    for (;;) {
        const UpdateResult r = readReplyLine(line);
        if (r != UPD_SUCCESS) return r;
        if (!isPositiveReply(replyCode(line))) return UPD_SUCCESS;
    }
}

// Collects the replies to both USER and PASS, since login reads nothing in between: 331 is passed
// over and 230 ends the wait. A 530 comes back from readReplyLine as a failed authorization.
UpdateResult netFTP::waitLoggedIn() {
    std::string line;
    for (;;) {
        const UpdateResult r = readReplyLine(line);
        if (r != UPD_SUCCESS) return r;
        const int code = replyCode(line);
        if (code == 230) return UPD_SUCCESS;
        if (!isPositiveReply(code)) {
            if (log_) log_->print("Error: un-expected code for login to FTP '%d'", code);
            return UPD_DOWNLOAD_ERROR;
        }
    }
}

// Reads the control connection's verdict once the data connection is closed. Codes from 400 up
// return as errors from readReplyLine; below that, 226, 250 or a code outside the positive set
// ends the wait with success, while one such as 200 is passed over.
UpdateResult netFTP::waitTransferComplete() {
    std::string line;
    for (;;) {
        const UpdateResult r = readReplyLine(line);
        if (r != UPD_SUCCESS) return r;
        const int code = replyCode(line);
        if (code == 226 || code == 250 || !isPositiveReply(code)) return UPD_SUCCESS;
    }
}

UpdateResult netFTP::sendCommand(const std::string& command, const std::string& argument) {
    SourceAddress& source = session_.source();
    if (!source.controlSocket) {
        if (log_)
            log_->print("Unable to send FTP command '%s', because control socket is closed",
                        command.c_str());
        return UPD_DOWNLOAD_ERROR;
    }
    // The argument of PASS is kept out of the log; `shown` then holds the bare command, while
    // `wire` carries the full line.
    const bool secret = command == "PASS";
    // An argument with a line break would add commands of its own.
    if (holdsLineBreakOrNul(command) || holdsLineBreakOrNul(argument)) {
        if (log_)
            log_->print("Unable to send FTP command '%s', its argument holds a line break or NUL",
                        command.c_str());
        return UPD_DOWNLOAD_ERROR;
    }
    // Without an argument no space is added, which suits PASV as well as callers that pass a
    // complete command, such as PORT and REST.
    const std::string line = argument.empty() ? command : command + " " + argument;
    const std::string shown = secret ? command : line;
    if (log_) log_->print("Sending FTP command '%s'", shown.c_str());
    const std::string wire = line + "\r\n";
    const UpdateResult r = source.controlSocket->send(wire.data(), wire.size());
    if (r != UPD_SUCCESS && log_)
        log_->print("Failed to send FTP command '%s', send result %d", shown.c_str(), int(r));
    return r;
}

// Needs a created control socket in the source, which ensureSession puts there first. A source
// port of 0 means the standard port 21.
UpdateResult netFTP::connectControl() {
    SourceAddress& source = session_.source();
    const uint16_t port = source.port != 0 ? source.port : 21;
    if (log_)
        log_->print("Connecting to FTP server '%s:%i'", dottedAddress(source.address).c_str(),
                    int(port));
    UpdateResult r = source.controlSocket->connect(source.address, port, false);
    if (r != UPD_SUCCESS) {
        if (log_)
            log_->print("Failed to connect to FTP server, result '%s'",
                        updateResultText(r).c_str());
        return r;
    }
    std::string line;
    r = readReplyLine(line);
    if (r != UPD_SUCCESS) return r;
    // For a multi-line greeting the first "220-" line is enough; the remaining 220 lines count as
    // positive and are passed over by waitLoggedIn.
    if (replyCode(line) != 220) {
        if (log_)
            log_->print(
                "Error: expected code '220 Service ready for new user' is not received, result "
                "'%s'",
                line.c_str());
        return UPD_DOWNLOAD_ERROR;
    }
    return UPD_SUCCESS;
}

// Sends USER and PASS one after the other and leaves both replies to waitLoggedIn. An empty user
// name becomes "anonymous"; an empty password becomes the source's identity followed by "@", or
// the built-in text when there is no identity.
UpdateResult netFTP::login() {
    const Credentials& credentials = session_.credentials();
    const std::string user = credentials.userName().empty() ? "anonymous" : credentials.userName();
    UpdateResult r = sendCommand("USER", user);
    if (r != UPD_SUCCESS) return r;
    std::string password = credentials.password();
    if (password.empty()) {
        const std::string identity = session_.source().identity.str();
        password = identity.empty() ? QIV_FTP_ANONYMOUS_PASSWORD : identity + "@";
    }
    r = sendCommand("PASS", password);
    if (r != UPD_SUCCESS) {
        if (log_)
            log_->print("Error on command FTP command 'PASS', result '%s'",
                        updateResultText(r).c_str());
        return r;
    }
    return waitLoggedIn();
}

UpdateResult netFTP::openSession() {
    UpdateResult r = connectControl();
    if (!isSuccess(r)) return r;
    r = login();
    if (!isSuccess(r)) return r;
    // Binary type keeps the server from converting line ends, which would alter the file and make
    // the local size useless as a resume offset. The reply is not read here; the reader after the
    // next command meets it first.
    return sendCommand("TYPE", "I");
}

// A control socket in the source stands for a logged-in session, so a second file reuses it. That
// holds because every failure below resets the socket, and the next call then starts from a new
// connection.
UpdateResult netFTP::ensureSession() {
    if (session_.aborted()) return UPD_CANCELED;
    SourceAddress& source = session_.source();
    if (source.controlSocket) return UPD_SUCCESS;
    // Text left from an earlier connection would otherwise be taken for replies on the new one.
    pending_.clear();
    // Stored in the source before the login, because sendCommand and readReplyLine find the socket
    // there.
    source.controlSocket = std::make_unique<UpdaterSocket>(session_);
    if (!source.controlSocket->create()) {
        if (log_) log_->print("Failed to create socket");
        source.controlSocket.reset();
        return UPD_DOWNLOAD_ERROR;
    }
    const UpdateResult r = openSession();
    if (r != UPD_SUCCESS) {
        if (log_)
            log_->print("Unable to open ftp session to '%s', result '%s'", source.host.c_str(),
                        updateResultText(r).c_str());
        source.controlSocket.reset();
    }
    return r;
}

// Asks the server for a port and connects to it. `connectFailed` is set only when the connection
// itself fails, not on a bad reply or a failed command, and it is what lets startDataTransfer fall
// back to active mode.
UpdateResult netFTP::openPassiveData(bool& connectFailed) {
    connectFailed = false;
    SourceAddress& source = session_.source();
    UpdateResult r = sendCommand("PASV", "");
    if (r != UPD_SUCCESS) return r;
    std::string line;
    r = skipPositiveReplies(line);
    if (r != UPD_SUCCESS) {
        if (log_)
            log_->print("FTP command 'PASV' failed, result '%s'", updateResultText(r).c_str());
        return r;
    }
    const size_t open = line.find('(');
    if (open == std::string::npos) {
        if (log_) log_->print("Expected symbol '(' in FTP response for 'PASV' command");
        return UPD_DOWNLOAD_ERROR;
    }
    // The reply is taken apart from its end. For "(h1,h2,h3,h4,19,137)" the last comma stands
    // before 137 and `second` before 19; what lies ahead of `second` is the address.
    const std::string text = line.substr(open + 1);
    const size_t last = text.rfind(',');
    if (last == std::string::npos) {
        if (log_) log_->print("Expected symbol ',' in FTP response for 'PASV' command");
        return UPD_DOWNLOAD_ERROR;
    }
    // With the last comma at 0, last - 1 would wrap round to npos and the search would find the
    // same comma again.
    const size_t second = last == 0 ? std::string::npos : text.rfind(',', last - 1);
    if (second == std::string::npos) {
        if (log_) log_->print("Expected 2 ',' symbols in FTP response for 'PASV' command");
        return UPD_DOWNLOAD_ERROR;
    }
    int high = 0;
    int low = 0;
    if (std::sscanf(text.c_str() + second + 1, "%d,%d", &high, &low) != 2) {
        if (log_) log_->print("Failed to extract port string from 'PASV' FTP command response");
        return UPD_DOWNLOAD_ERROR;
    }
    // The two numbers are the port's high and low byte: 19 and 137 give 19 * 256 + 137 = 5001.
    const uint16_t port = uint16_t(high * 256 + low);
    std::string address = text.substr(0, second);
    for (char& c : address)
        if (c == ',') c = '.';
    // 15 characters is the longest dotted IPv4 address, four groups of three digits and three
    // dots.
    if (address.empty() || address.size() > 15) {
        if (log_) log_->print("Address retrieved has invalid length %d", int(address.size()));
        return UPD_DOWNLOAD_ERROR;
    }
    if (log_)
        log_->print("Using IP address for data connection: '%s:%d'", address.c_str(), int(port));
    // The data connection goes where the control connection goes: a server
    // cannot send the updater elsewhere.
    const std::string peer = dottedAddress(source.address);
    if (address != peer && log_)
        log_->print("Address '%s' named for data connection is not the server's, using '%s'",
                    address.c_str(), peer.c_str());
    source.dataSocket = std::make_unique<UpdaterSocket>(session_);
    if (!source.dataSocket->create()) {
        if (log_) log_->print("Unable to create data socket");
        source.dataSocket.reset();
        return UPD_DOWNLOAD_ERROR;
    }
    r = source.dataSocket->connect(source.address, port, false);
    if (r != UPD_SUCCESS) {
        connectFailed = true;
        if (log_) log_->print("Unable to establish data connection to %s", source.host.c_str());
        // An empty data socket is what startDataTransfer requires at its start, and it leaves the
        // slot free for the active-mode connection.
        source.dataSocket.reset();
        return r;
    }
    return UPD_SUCCESS;
}

// Makes `listener` wait on the local address of the control connection, which the server already
// talks to, and announces it with PORT. No port is passed to bind, so the port to announce is read
// back from the socket afterwards.
UpdateResult netFTP::openActiveData(UpdaterSocket& listener) {
    SourceAddress& source = session_.source();
    std::string address;
    uint16_t controlPort = 0;
    if (!source.controlSocket->localAddress(address, controlPort)) {
        if (log_)
            log_->print(
                "Failed to prepare active FTP data connection, unable to retrieve the data device "
                "address and port number");
        return UPD_DOWNLOAD_ERROR;
    }
    if (!listener.bind(address.c_str())) {
        if (log_)
            log_->print("Failed to prepare active FTP data connection, unable to bind socket");
        return UPD_DOWNLOAD_ERROR;
    }
    std::string listening;
    uint16_t port = 0;
    if (!listener.localAddress(listening, port)) {
        if (log_)
            log_->print(
                "Failed to prepare active FTP data connection, unable to retrieve the server "
                "device address and port number");
        return UPD_DOWNLOAD_ERROR;
    }
    // Listening starts before PORT is sent, so the server finds an open port however soon it
    // connects.
    if (!listener.listen()) {
        if (log_)
            log_->print(
                "Failed to prepare active FTP data connection, unable to listen on server socket "
                "on port %d",
                int(port));
        return UPD_DOWNLOAD_ERROR;
    }
    std::string command = "PORT " + address;
    for (char& c : command)
        if (c == '.') c = ',';
    // Splits the port into its two bytes: 5001 is sent as "19,137", since 5001 >> 8 is 19 and 5001
    // & 0xff is 137.
    command += "," + std::to_string(port >> 8) + "," + std::to_string(port & 0xff);
    UpdateResult r = sendCommand(command, "");
    if (r != UPD_SUCCESS) return r;
    std::string line;
    // This may be the 200 still due for TYPE. The 200 for PORT then stays unread, and
    // skipPositiveReplies passes over it after REST or RETR.
    r = readReplyLine(line);
    if (r != UPD_SUCCESS) {
        if (log_)
            log_->print("FTP command 'PORT' failed, result '%s'", updateResultText(r).c_str());
        return r;
    }
    return UPD_SUCCESS;
}

// Sets up the data connection, then asks for the file. On success the data socket is in the source
// and `resumeOffset` tells where the server starts sending, 0 for the whole file.
UpdateResult netFTP::startDataTransfer(uint32_t& resumeOffset) {
    SourceAddress& source = session_.source();
    if (!source.controlSocket) {
        if (log_) log_->print("Failed to start FTP data transfer: command socket is null");
        return UPD_DOWNLOAD_ERROR;
    }
    // A data socket belongs to one transfer, so one that is still there means the previous
    // transfer was not closed.
    if (source.dataSocket) {
        if (log_) log_->print("Failed to start FTP data transfer: data socket is not null");
        return UPD_DOWNLOAD_ERROR;
    }
    resumeOffset = LocalFile(localPathText(), log_).size();
    const std::string remote = remotePath(false).str();
    // Declared out here because it must outlive the active-mode block: its connection is accepted
    // after RETR has been answered.
    UpdaterSocket listener(session_);
    if (source.protocol == PROTOCOL_PASSIVE_FTP) {
        bool connectFailed = false;
        const UpdateResult r = openPassiveData(connectFailed);
        if (r != UPD_SUCCESS) {
            if (!connectFailed) return r;
            if (log_)
                log_->print(
                    "FTP passive mode failed (are we behind firewall?), switching to active mode, "
                    "result '%s'",
                    updateResultText(r).c_str());
            // The change is stored in the source, so later transfers from it go straight to active
            // mode.
            source.protocol = PROTOCOL_ACTIVE_FTP;
        }
    }
    // A separate test rather than an else, so that a fallback from passive mode continues here in
    // the same call.
    if (source.protocol == PROTOCOL_ACTIVE_FTP) {
        if (!listener.create()) {
            if (log_) log_->print("Unable to create server socket for active ftp data connection");
            return UPD_DOWNLOAD_ERROR;
        }
        const UpdateResult r = openActiveData(listener);
        if (r != UPD_SUCCESS) {
            if (log_)
                log_->print("Failed to prepare active FTP data connection, result '%s'",
                            updateResultText(r).c_str());
            return r;
        }
    } else if (source.protocol != PROTOCOL_PASSIVE_FTP) {
        if (log_)
            log_->print(
                "Error: wrong protocol information used (neither passive nor active ftp mode)");
        return UPD_DOWNLOAD_ERROR;
    }
    std::string line;
    if (resumeOffset != 0) {
        UpdateResult r = sendCommand("REST " + std::to_string(resumeOffset), "");
        if (r != UPD_SUCCESS) return r;
        r = skipPositiveReplies(line);
        // Only a 350 confirms the offset. After any other answer the offset becomes 0, so getFile
        // writes from the start and does not seek.
        if (r != UPD_SUCCESS || replyCode(line) != 350) resumeOffset = 0;
    }
    UpdateResult r = sendCommand("RETR", remote);
    if (r != UPD_SUCCESS) return r;
    // A 150 ends this wait because it is not in the positive set; a 550 comes back as
    // UPD_FILE_NOT_ON_SOURCE.
    r = skipPositiveReplies(line);
    if (r != UPD_SUCCESS) {
        if (log_)
            log_->print("Failed to check response on FTP command 'RETR', result '%s'",
                        updateResultText(r).c_str());
        return r;
    }
    if (source.protocol != PROTOCOL_ACTIVE_FTP) return UPD_SUCCESS;

    // Only the server's own connection is taken; others are closed.
    const time_t start = time(nullptr);
    const int timeout = session_.timeout();
    // Polls for the server's connection until the session's timeout, in seconds, has passed. A
    // transient accept error means nobody has connected yet, any other ends the wait at once, and
    // the 1 ms pause keeps the loop from spinning.
    while (time(nullptr) - start < timeout) {
        std::unique_ptr<UpdaterSocket> accepted = listener.accept();
        if (accepted) {
            const uint32_t from = peerAddress(accepted->descriptor());
            // Both sides are in network order. peerAddress gives 0 when the peer cannot be read,
            // and a refused socket is closed when `accepted` goes out of scope.
            if (from == source.address) {
                source.dataSocket = std::move(accepted);
                return UPD_SUCCESS;
            }
            if (log_)
                log_->print("Data connection from '%s' refused, it is not the server's",
                            dottedAddress(from).c_str());
        } else if (!UpdaterSocket::isTransientError()) {
            break;
        }
        usleep(1000);
        if (session_.aborted()) return UPD_CANCELED;
    }
    if (log_)
        log_->print(
            "Error: unable to accept server connection to local port. Waited %i of %i "
            "seconds",
            int(time(nullptr) - start), timeout);
    return UPD_DOWNLOAD_ERROR;
}

void netFTP::closeDataConnection() {
    session_.source().dataSocket.reset();
}

// Ends one file's transfer and leaves the control connection open for the next.
void netFTP::closeTarget() {
    closeDataConnection();
    NetTransfer::closeTarget();
}

void netFTP::quit() {
    SourceAddress& source = session_.source();
    if (!source.controlSocket) return;
    closeTarget();
    // The result is ignored and no reply is awaited, since the socket is dropped either way.
    sendCommand("QUIT", "");
    source.controlSocket.reset();
}

// Fetches the session's current file, resuming from the local file's size when the server agrees.
// The control connection outlives the call, so several files can share one login until quit.
UpdateResult netFTP::getFile() {
    if (session_.aborted()) return UPD_CANCELED;
    const STRING local = localPath();
    const FileRecord& file = session_.file();
    UpdateResult r = ensureSession();
    if (r != UPD_SUCCESS) {
        if (log_) log_->print("FTP get file error: initing ftp session, error %d", int(r));
        return r;
    }
    uint32_t offset = 0;
    r = startDataTransfer(offset);
    if (r != UPD_SUCCESS) {
        // A data socket left behind would make the next startDataTransfer refuse to start.
        closeDataConnection();
        if (log_)
            log_->print(
                "FTP get file error: start data transfer failed on file '%s', path '%s', size %u, "
                "error %d",
                file.fileName.c_str(), file.relativeUrl.c_str(), unsigned(offset), int(r));
        return r;
    }
    int error = 0;
    // The flag is true for a whole file and false for a resumed one. `error` receives the errno of
    // a failed open or of the seek below, so one exit serves both.
    if (!session_.openTarget(local, offset == 0, error)) {
        if (log_) {
            if (offset == 0)
                log_->print("FTP get file error: failed to open target file '%s', last error '%s'",
                            local.c_str(), lastErrorText(error).c_str());
            else
                log_->print(
                    "FTP get file error: failed to open target file '%s' in 'r+bc' mode, last "
                    "error '%s'",
                    local.c_str(), lastErrorText(error).c_str());
        }
    } else if (offset != 0 && fseek(session_.target(), long(offset), SEEK_SET) != 0) {
        error = errno;
        if (log_)
            log_->print(
                "FTP get file error: failed to seed to %d position on file '%s', last "
                "error '%s'",
                int(offset), file.fileName.c_str(), lastErrorText(error).c_str());
    }
    if (error != 0) {
        session_.journal().publishMessage(errnoToResult(error), local, STRING());
        closeTarget();
        return errnoToResult(error);
    }
    std::vector<char> buffer(kDataPiece);
    for (;;) {
        SourceAddress& source = session_.source();
        if (!source.dataSocket) {
            if (log_) log_->print("FTP get file error: socket already deleted");
            r = UPD_DOWNLOAD_ERROR;
            break;
        }
        const int got = source.dataSocket->receive(buffer.data(), int(buffer.size()), r);
        // The server marks the end of the file by closing the data connection, so this is the
        // normal way out. Whether the file arrived whole is decided by the reply on the control
        // connection.
        if (r == UPD_CONNECTION_CLOSED) {
            closeDataConnection();
            r = waitTransferComplete();
            if (r != UPD_SUCCESS && log_)
                log_->print(
                    "Error: FTP data connection closed by remote peer for file '%s', but via "
                    "control connection success is not obtained, result '%s'",
                    (file.relativeUrl + file.fileName).c_str(), updateResultText(r).c_str());
            break;
        }
        if (r != UPD_SUCCESS) {
            if (log_)
                log_->print("Failed to get file from FTP source '%s', result '%s'",
                            (file.relativeUrl + file.fileName).c_str(),
                            updateResultText(r).c_str());
            break;
        }
        // Counted before the write, so a piece that then fails to be written is included.
        session_.bytesTransferred(uint32_t(got));
        // Cleared so that an older errno is not reported for this write; if the failure sets none,
        // EIO stands in.
        errno = 0;
        // Flushing every piece brings an error such as a full disk to light here, where it can
        // still become the result, and not at the final close.
        if (fwrite(buffer.data(), 1, size_t(got), session_.target()) != size_t(got) ||
            fflush(session_.target()) != 0) {
            const int e = errno ? errno : EIO;
            if (log_)
                log_->print("FTP get file error: write error occured to file '%s', last error '%s'",
                            file.fileName.c_str(), lastErrorText(e).c_str());
            r = errnoToResult(e);
            break;
        }
    }
    // Each way out of the loop ends here, so the data connection and the target file are closed
    // after failures too.
    closeTarget();
    return r;
}
