// The configuration tests run on the same server-like thread context as the
// runtime's own tests.
#include "runtime/environment.cpp"
