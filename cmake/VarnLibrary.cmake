# varn_link_global_allocator(<executable>)
#
# Every executable (test suites, benchmarks, the app) calls this: it links the
# object library that replaces the global operator new/delete forms with the
# process's allocator (varn-base), so all C++ allocation goes through it.
function(varn_link_global_allocator target)
  target_link_libraries(${target} PRIVATE varn_global_alloc)
endfunction()

# varn_library(<target>
#   [DEPS <public link deps...>] [PRIVATE_DEPS <...>]
#   [TEST_DEPS <extra test deps...>] [SANITIZE] [ASIO]
#   [UNITY_SKIP <test files compiled on their own...>] [SHARDS <n>])
#
# One library per top-level folder: sources from src/ (globbed, so adding a
# file needs no edit here), headers under include/<namespace>/, tests from
# tests/*.cpp built into one GoogleTest executable registered with CTest.
# SANITIZE marks the suite for the address- and thread-sanitizer passes.
# ASIO adds Asio to the library's precompiled headers (for libraries where
# most files use it; see cmake/BuildSpeed.cmake). UNITY_SKIP names test files
# (relative to the folder) kept out of the suite's unity batches because their
# file-local names clash with another file's. SHARDS splits a long suite into
# n CTest entries (GoogleTest sharding) that run side by side: each shard runs
# every n-th test, in its own process, so tests must not share fixed paths.
function(varn_library target)
  cmake_parse_arguments(ARG "SANITIZE;ASIO" "SHARDS" "DEPS;PRIVATE_DEPS;TEST_DEPS;UNITY_SKIP" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  if(_srcs)
    add_library(${target} STATIC ${_srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    if(ARG_ASIO)
      varn_precompile(${target} asio)
    else()
      varn_precompile(${target} lib)
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()

  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(_tests AND BUILD_TESTING)
    set(_t ${target}_tests)
    add_executable(${_t} ${_tests})
    target_include_directories(${_t} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${_t} PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    varn_link_global_allocator(${_t})
    varn_precompile(${_t} test)
    list(TRANSFORM ARG_UNITY_SKIP PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    varn_unity_tests(${_t} ${ARG_UNITY_SKIP})
    set(_labels unit)
    if(ARG_SANITIZE)
      list(APPEND _labels sanitize)
      set_property(GLOBAL APPEND PROPERTY VARN_SANITIZE_SUITES ${_t})
    endif()
    if(VARN_SANITIZE AND NOT ARG_SANITIZE)
      return()
    endif()
    if(NOT ARG_SHARDS OR ARG_SHARDS LESS 2)
      add_test(NAME ${_t} COMMAND ${_t} --gtest_brief=1)
      set_tests_properties(${_t} PROPERTIES LABELS "${_labels}"
        ENVIRONMENT "VARN_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
    else()
      math(EXPR _last "${ARG_SHARDS} - 1")
      foreach(_i RANGE ${_last})
        add_test(NAME ${_t}.${_i} COMMAND ${_t} --gtest_brief=1)
        # A high cost makes CTest start the shards first.
        set_tests_properties(${_t}.${_i} PROPERTIES LABELS "${_labels}" COST 1000
          ENVIRONMENT "VARN_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR};GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${_i}")
      endforeach()
    endif()
  endif()
endfunction()
