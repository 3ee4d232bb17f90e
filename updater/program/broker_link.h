// The updater's link to the broker `middleware`: one stream connection (TCP
// or a UNIX-domain socket) that carries one-way events, framed broker
// messages of kind event with one value each. The link never reads and never
// sends a request. A missing or broken connection never stops the updater:
// events are then dropped without notice.
//
// A frame is written whole: a short write is continued, and a broker that
// takes no bytes for kLinkWriteBound costs the link (the descriptor is closed
// and later events are dropped), never the run. The descriptor is
// close-on-exec, so that child commands cannot speak as the updater.
//
// Texts in events (a source URL, an error text) show no password: every URL
// in them is sent in its shown form, "user:***@host".
//
// At normal process exit (the end of main or exit) the link sends
// "renewix_stop", connecting once more first when the connection failed or
// was lost; a process ended by _exit sends nothing. One thread.
#ifndef QIV_UPDATER_PROGRAM_BROKER_LINK_H
#define QIV_UPDATER_PROGRAM_BROKER_LINK_H

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace renewix {

enum LinkMode { kLinkTcp = 1, kLinkUnix = 2, kLinkNone = 3 };

// How long a frame may wait for the broker to take its bytes.
inline constexpr std::chrono::milliseconds kLinkWriteBound{5000};

// Longest text of an error or critical event; the rest is cut.
inline constexpr std::size_t kMaxEventText = 1022;

// Opens the TCP link to `address` (network byte order) and `port` (host
// byte order). -1 when no socket can be made; 0 otherwise, also when the
// connection fails (the link then has no connection).
int mwConnectTcp(in_addr_t address, uint16_t port);
// Opens the UNIX-domain link to `path`. -1 when no socket can be made; 0
// otherwise, also when the connection fails. A path that does not fit the
// socket address is refused (traced), never cut: a cut path may name
// another socket.
int mwConnectUnix(const std::string& path);

// Writes one frame to the link, whole, within kLinkWriteBound; on a failure
// or when the bound passes the link loses its connection for good (until the
// exit step's one retry).
void mwSend(const std::string& frame);

// The events: one whose value is the current time (a long), one whose value
// is the struct {member: value (string), "time": long}, and the progress
// struct {"percent", "full_size", "load_size": int, "time": long}.
void mwSendEvent(const char* name);
void mwSendEventField(const char* name, const std::string& value, const char* member);
void mwSendProgress(const char* name, int percent, int fullSize, int loadSize);

// Level 1 sends "renewix_error", level 0 "renewix_critical", with the text
// (URLs shown, then cut at kMaxEventText) as "error"; other levels send
// nothing. errno is kept.
void reportMessage(int level, const std::string& text);

// `text` with every URL in it ("scheme://...") in its shown form.
std::string shownText(const std::string& text);

// The link's state, for the run's traces and the tests.
int linkMode();
// The connected descriptor, -1 when there is none (0 is a valid one).
int linkSocket();

// The exit step, as it runs at normal process exit: one more connection
// attempt when there was one before and it failed or was lost,
// "renewix_stop", close. The process runs it once, at normal exit.
void mwFinish();

}  // namespace renewix

#endif
