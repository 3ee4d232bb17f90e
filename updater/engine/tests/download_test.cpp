// The download of one file and the download lists, in process over
// prepared sources.
#include <gtest/gtest.h>
