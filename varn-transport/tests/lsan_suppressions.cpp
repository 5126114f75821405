// gRPC resolves host names ("localhost") through c-ares, which keeps a few
// bytes per resolver for the life of the process; they are not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcares.so\n"; }
