// Socket paths of the engine services. Every start of a service gets its own
// private folder (mode 0700) in the temporary folder, and its socket lies in
// it under the name "qe<pid><random>", so no other user can reach, replace
// or pre-create it.
#pragma once

#include <string>

namespace qivservices {

// "TMP" when set and the folder is readable and writable, else "TEMP" under
// the same condition, else "/tmp".
std::string engine_temp_folder();

// Makes the private folder and answers the socket path inside it. On failure
// false and `error` = "Cannot create a file in <folder> <system error text>".
bool create_engine_socket_file(std::string* path, std::string* error);

// Removes the socket at `path` and its private folder; missing ones are fine.
void remove_engine_socket_file(const std::string& path);

}  // namespace qivservices
