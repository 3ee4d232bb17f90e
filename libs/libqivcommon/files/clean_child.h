// What a forked child does before it runs another program, so that the
// program starts clean: no signal of the parent blocked or handled, no
// descriptor of the parent beyond the standard ones, standard input (unless
// asked to keep it) and output (unless asked to keep it and error) and, when
// asked, error on "/dev/null",
// and, when asked, a process group of its own. Call it in the child only,
// between fork and exec: it uses only calls that are safe there.
#ifndef QIV_FILES_CLEAN_CHILD_H
#define QIV_FILES_CLEAN_CHILD_H

namespace qivio {

struct CleanChild {
    bool error_to_null = false;  // standard error on "/dev/null" too
    bool own_group = false;      // a process group of its own
    bool keep_output = false;    // standard output and error left as they are
    bool keep_input = false;     // standard input left as it is
};

void prepare_clean_child(const CleanChild& how);

}  // namespace qivio

#endif
