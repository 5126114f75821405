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
# batch; a file that clashes is named here rather than renamed. Files with
# their own compile definitions or options are compiled on their own too.
function(varn_unity_tests target)
  if(NOT VARN_UNITY_TESTS)
    return()
  endif()
  # In a batch the test files are included files, so GCC takes their
  # anonymous-namespace types used in templates (coroutine frames, fixtures)
  # for a header's and warns; they are the main file's in effect.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  foreach(_f ${ARGN})
    set_source_files_properties(${_f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
  # The batches are written once the folder's CMakeLists.txt has set every
  # file's properties.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _varn_write_unity_batches [[${target}]])")
endfunction()

# CMake's own UNITY_BUILD names each file by its absolute path, which differs
# from clone to clone, so ccache's direct mode would miss every batch in a
# fresh clone. These batches name the files relative to the suite's tests/
# folder (on its include path): the same text in every clone.
function(_varn_write_unity_batches target)
  get_target_property(_srcs ${target} SOURCES)
  set(_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}.unity)
  set(_batch "")
  set(_count 0)
  set(_index 0)
  foreach(_s ${_srcs})
    get_source_file_property(_skip ${_s} SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(_defs ${_s} COMPILE_DEFINITIONS)
    get_source_file_property(_opts ${_s} COMPILE_OPTIONS)
    if(NOT _s MATCHES "^${CMAKE_CURRENT_SOURCE_DIR}/tests/([^/]+[.]cpp)$" OR _skip OR _defs OR _opts)
      continue()
    endif()
    string(APPEND _batch "#include \"${CMAKE_MATCH_1}\"\n")
    set_source_files_properties(${_s} PROPERTIES HEADER_FILE_ONLY ON)
    math(EXPR _count "${_count} + 1")
    if(_count EQUAL VARN_UNITY_BATCH_SIZE)
      file(CONFIGURE OUTPUT ${_dir}/batch_${_index}.cpp CONTENT "${_batch}")
      target_sources(${target} PRIVATE ${_dir}/batch_${_index}.cpp)
      math(EXPR _index "${_index} + 1")
      set(_batch "")
      set(_count 0)
    endif()
  endforeach()
  if(_count GREATER 0)
    file(CONFIGURE OUTPUT ${_dir}/batch_${_index}.cpp CONTENT "${_batch}")
    target_sources(${target} PRIVATE ${_dir}/batch_${_index}.cpp)
  endif()
endfunction()
