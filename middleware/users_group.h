// The group of the product's users ("vrusers"), looked up by name.
#pragma once

#include <sys/types.h>

namespace mw {

// The group id of "vrusers"; `fallback` when there is no such group or the
// lookup fails. Entries of any size are read (the buffer grows as needed).
gid_t getUsersGroupId(gid_t fallback);

}  // namespace mw
