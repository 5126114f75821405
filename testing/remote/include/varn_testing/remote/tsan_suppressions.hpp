#pragma once
// Thread-sanitizer suppressions for programs that run gRPC: include in
// exactly one source file of the program.
//
// gRPC (with upb, re2, c-ares), Abseil, protobuf and OpenSSL come from the
// distribution, built without the thread sanitizer: the ordering their own
// locks and completion queues give is invisible to it, so its reports
// inside them (and in callbacks they run) are not about this code.
// Engine-side waits and wake-ups stay checked.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "race:libgrpc\n"
           "race:libgpr\n"
           "race:libabsl_\n"
           "race:libprotobuf\n"
           "race:libupb\n"
           "race:libre2\n"
           "race:libcares\n"
           "race:libcrypto\n"
           "race:libssl\n"
           "deadlock:libabsl_\n";
}
#endif
