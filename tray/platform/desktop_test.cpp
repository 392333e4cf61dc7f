// The contract of platform/desktop.h that every backend passes: written against the headers only
// and compiled into each backend's test program.
#include <gtest/gtest.h>
