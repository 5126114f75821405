# BLAKE3: the official C implementation as shipped in Debian's
# librust-blake3-dev (its c/ folder). Debian has no BLAKE3 C library package,
# so the sources are compiled here from the installed package, never copied.
file(GLOB _blake3_dirs LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT _blake3_dirs COMPARE NATURAL ORDER DESCENDING)
list(GET _blake3_dirs 0 BLAKE3_C_DIR)
if(NOT EXISTS ${BLAKE3_C_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 C sources not found: run ./dev setup (package librust-blake3-dev)")
endif()
add_library(varn_blake3 STATIC
  ${BLAKE3_C_DIR}/blake3.c
  ${BLAKE3_C_DIR}/blake3_dispatch.c
  ${BLAKE3_C_DIR}/blake3_portable.c
  ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(varn_blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})
set_target_properties(varn_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
# The thread sanitizer cannot see into the hand-written assembly.
if(VARN_SANITIZE STREQUAL "thread")
  target_compile_definitions(varn_blake3 PRIVATE BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
