// The broker's program entry: options, start-up checks, registration of the
// protocol surface, the listening socket, signals, the loop and the exit
// sequence. main() only calls middleware_main.
#pragma once

#include <string>

namespace mw {

class MyDispatcher;

// Runs the program; returns its exit code (0, or 1 after an error, whose text
// went to standard error).
int middleware_main(int argc, char** argv);

// Whether a broker answers on `address`. When none does, a socket file left
// there is removed, but only a socket whose connect was refused. Throws
// "Failed to open UNIX-socket to <address>" when no socket can be made or the
// address is too long for a socket address.
bool probeRunningInstance(const std::string& address);

// Sends "root-stop-middleware" to the broker at `address` and waits until it
// hangs up. Nothing for an empty address. Throws "another instance of
// middleware is not started" when nothing answers, and an error of its own
// when the request cannot be sent or the broker still runs after hanging up, and
// the error text of an answer that refuses the request (a user other than root).
void stopRunningDaemon(const std::string& address);

// The four program paths, in order: the first empty one raises "path to
// <label> is not set in configuration file"; one that is not absolute raises
// "path to <label> is not absolute in configuration file" (programs are run
// without a search of PATH).
void checkRequiredPaths();

// Registers the methods, event handlers and sentinels of the broker.
void registerProtocol(MyDispatcher& dispatcher);

}  // namespace mw
