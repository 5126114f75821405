# Build-time savings that keep every test: precompiled headers and unity builds
# of the test suites. Figures and reasons: docs/architecture.md, "Build, test, CI".
#
# Both hide a missing #include (a header that only the precompiled set brings
# in) or a clash of file-local names in one batch; configure with
# -DVARN_PRECOMPILE_HEADERS=OFF -DVARN_UNITY_TESTS=OFF to check a change
# without them.
option(VARN_PRECOMPILE_HEADERS "Precompile the standard library, fmt, Asio and GoogleTest headers" ON)
option(VARN_UNITY_TESTS "Compile each test suite in batches of files (unity build)" ON)
set(VARN_UNITY_BATCH_SIZE 8 CACHE STRING "Test files per unity batch")

# Headers nearly every file of the tree includes. No POSIX headers: their
# macros would reach every file. <filesystem> only for the tests: it brings
# std::quoted, which argument-dependent lookup then prefers over a library
# file's own quoted(std::string_view) for a std::string argument.
set(_varn_pch_common
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <expected>
  <functional> <map> <memory> <mutex> <optional> <span> <string>
  <string_view> <thread> <utility> <variant> <vector>
  <fmt/format.h>)

# One precompiled header per set, built by a small holder target and reused by
# every target of the same compile flags (GCC rejects a header built with other
# flags; -Winvalid-pch, which CMake adds, reports that).
#   varn_pch_lib   libraries
#   varn_pch_asio  libraries that use Asio in most files (opt-in: loading Asio's
#                  part costs ~0.3 s per file, more than it saves in a library
#                  with only a few Asio users)
#   varn_pch_test  test suites (adds GoogleTest and GoogleMock)
function(_varn_pch_holder name)
  set(_src ${CMAKE_BINARY_DIR}/varn_pch/${name}.cpp)
  file(CONFIGURE OUTPUT ${_src} CONTENT "// Owns the precompiled header other targets reuse.\n")
  add_library(${name} OBJECT ${_src})
  target_link_libraries(${name} PRIVATE ${ARGN})
  set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
endfunction()

if(VARN_PRECOMPILE_HEADERS)
  _varn_pch_holder(varn_pch_lib fmt::fmt)
  target_precompile_headers(varn_pch_lib PRIVATE ${_varn_pch_common})
  _varn_pch_holder(varn_pch_asio fmt::fmt)
  target_precompile_headers(varn_pch_asio PRIVATE ${_varn_pch_common}
    <asio/io_context.hpp> <asio/steady_timer.hpp> <asio/executor_work_guard.hpp>)
  _varn_pch_holder(varn_pch_test fmt::fmt GTest::gtest GTest::gmock)
  target_precompile_headers(varn_pch_test PRIVATE ${_varn_pch_common}
    <filesystem> <gtest/gtest.h> <gmock/gmock.h>)
endif()

# varn_precompile(<target> lib|asio|test): reuse that precompiled header.
function(varn_precompile target kind)
  if(VARN_PRECOMPILE_HEADERS)
    target_precompile_headers(${target} REUSE_FROM varn_pch_${kind})
  endif()
endfunction()

# varn_unity_tests(<target> [<file>...]): build the suite's files in batches;
# the files named are compiled on their own. A batch is one translation unit,
# so a file's file-local names (anonymous namespaces, namespace aliases and
# using-directives at file scope) meet those of the files before it in the
# batch; a file that clashes is named here rather than renamed.
function(varn_unity_tests target)
  if(VARN_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE ${VARN_UNITY_BATCH_SIZE})
    # In a batch the test files are included files, so GCC takes their
    # anonymous-namespace types used in templates (coroutine frames, fixtures)
    # for a header's and warns; they are the main file's in effect.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    foreach(_f ${ARGN})
      set_property(SOURCE ${_f} TARGET_DIRECTORY ${target} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
    endforeach()
  endif()
endfunction()
