// Expansion of %NAME% references in the updater's folder paths. A reference
// is resolved from the run's path variables, then from the product's
// callbacks, and, only where the caller allows it, from the process
// environment: the settings' own folders may name an environment variable,
// while paths that come from an update source (index files) never reach the
// environment, so a source cannot choose where files go through it.
// Free functions without state; one thread (they call the callbacks).
#pragma once

#include <vector>

#include "support/STRING.h"

namespace VRUPD {

class CallbackInterface;

// One path variable of the settings; the name keeps its enclosing "%" signs.
struct PathVariable {
    STRING name;
    STRING value;
};
using PathVariableList = std::vector<PathVariable>;

// Whether an unresolved reference may take the value of an environment
// variable of its bare name.
enum class EnvironmentUse { kConsult, kIgnore };

// The value for `reference` (the text from one "%" through the next): the
// variable whose name equals it exactly; else the callbacks' expandVariable
// answer for the bare name (handed `context`); else, with kConsult, the
// environment variable of the bare name; else the reference unchanged.
STRING resolvePathVariable(int context, CallbackInterface& callbacks, const STRING& reference,
                           const PathVariableList& variables, EnvironmentUse environment);

// Replaces every reference of `path` by its resolved value, scanning from the
// start and going on after each inserted value (a value is never expanded
// again); a "%" without a closing one ends the scan.
void expandPathVariables(int context, STRING& path, CallbackInterface& callbacks,
                         const PathVariableList& variables, EnvironmentUse environment);

// expandPathVariables with the path variables of the callbacks' settings,
// then normalizePath. `context` is 1 while the settings' retranslation folder
// is expanded, else 0.
void expandAndNormalizePath(int context, STRING& path, CallbackInterface& callbacks,
                            EnvironmentUse environment);

// Removes, as long as `text` holds two `delimiter`s, the first one, the next
// one and everything between them; an unpaired delimiter stays.
void removeEnclosed(STRING& text, char delimiter);

}  // namespace VRUPD
