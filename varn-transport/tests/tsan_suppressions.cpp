// The suite runs gRPC: see the header.
#include "varn_testing/remote/tsan_suppressions.hpp"
