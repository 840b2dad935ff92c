# The modules under src/, lowest first: a module includes only its own headers
# and those of modules listed before it, and links no library of a module
# listed after it (cmake/check_layers.py, run as the "layers" test, holds every
# file and every vesk_module DEPS to this). host/'s submodules are layers of
# their own, all below the transports: the transports need only the runtime,
# the plugins' tasks the queue. Plugins come last; a plugin includes another
# only when it links it.
set(VESK_LAYERS
  json utils host host/runtime host/cgroup host/queue host/crypto host/cache host/store host/identity document http web
  record credentials filter mcp_protocol caller_key mcp_sign_in handler
  common server
  google google_admin google_drive google_docs google_mail github github_copilot_analytics cursor_analytics
  ruvika twitter sql code_interpreter revezu)

# Our code builds with warnings as errors.
# GCC 12's -O2/-O3 flow analysis reports impossible sizes inside libstdc++'s
# std::string and std::variant (-Wrestrict, -Wstringop-overflow, -Warray-bounds);
# those are known false positives, so they stay warnings off in optimised builds.
function(vesk_warnings target)
  # Clang also proves the locks marked in the code are held where they must be
  # (host/runtime/thread_safety.hpp); the fuzz build is the clang build.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:-Wno-restrict -Wno-stringop-overflow -Wno-array-bounds>
    $<$<CXX_COMPILER_ID:Clang>:-Wthread-safety -Werror=thread-safety>)
endfunction()

# Test and benchmark code of the test tree (RelWithDebInfo) is built for
# debugging, not speed: -Og costs about a third less compile time than -O2.
# The library code under test keeps the tree's -O2; Release builds (the
# benchmarks' own tree) keep -O2 everywhere.
function(vesk_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-Og>)
endfunction()

# The umbrella library every module joins; the executable links only this.
add_library(vesk INTERFACE)

# Sources of the current directory and its subdirectories, except subdirectories
# that declare a module of their own (they hold a CMakeLists.txt). Those are
# added as subdirectories here, so a module tree organises itself.
function(vesk_collect_sources out)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB_RECURSE nested LIST_DIRECTORIES false CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(list ${nested})
    get_filename_component(dir ${list} DIRECTORY)
    list(FILTER sources EXCLUDE REGEX "^${dir}/")
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
  file(GLOB children LIST_DIRECTORIES false CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  set(child_dirs "")
  foreach(list ${children})
    get_filename_component(dir ${list} DIRECTORY)
    list(APPEND child_dirs ${dir})
  endforeach()
  set(${out}_children ${child_dirs} PARENT_SCOPE)
endfunction()

# vesk_module(NAME [DEPS targets...]): static library vesk_<NAME> from the .cpp
# files of this directory tree. Include paths are rooted at src/.
function(vesk_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  vesk_collect_sources(sources)
  if(sources)
    add_library(vesk_${name} STATIC ${sources})
    target_include_directories(vesk_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(vesk_${name} PUBLIC ${ARG_DEPS})
    vesk_warnings(vesk_${name})
  else()
    add_library(vesk_${name} INTERFACE)
    target_include_directories(vesk_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(vesk_${name} INTERFACE ${ARG_DEPS})
  endif()
  target_link_libraries(vesk INTERFACE vesk_${name})
  foreach(dir ${sources_children})
    add_subdirectory(${dir})
  endforeach()
endfunction()

# Test code is compiled in batches: each batch is one translation unit that
# includes a few test files, so the headers they share (GoogleTest, Boost.JSON,
# the standard library and our own) are parsed and their templates compiled
# once per batch instead of once per file. The batch files include the tests by
# their path below tests/ (an include directory of every test target), so their
# text is the same in every clone and ccache hits across checkouts.
# VESK_TEST_BATCH_SIZE=1 compiles every test file on its own.
set(VESK_TEST_BATCH_SIZE 8 CACHE STRING "Test files compiled together in one translation unit")

# vesk_batch_sources(TARGET SOURCES OUT): the batch files of SOURCES (all below
# tests/) for TARGET, written into the current binary directory.
function(vesk_batch_sources target sources out)
  list(SORT sources)
  if(VESK_TEST_BATCH_SIZE LESS_EQUAL 1)
    set(${out} ${sources} PARENT_SCOPE)
    return()
  endif()
  set(batches "")
  set(content "")
  set(count 0)
  set(index 0)
  foreach(source ${sources})
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR}/tests ${source})
    string(APPEND content "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL VESK_TEST_BATCH_SIZE)
      set(batch ${CMAKE_CURRENT_BINARY_DIR}/${target}_batch_${index}.cpp)
      file(CONFIGURE OUTPUT ${batch} CONTENT "${content}" @ONLY)
      list(APPEND batches ${batch})
      set(content "")
      set(count 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  if(count GREATER 0)
    set(batch ${CMAKE_CURRENT_BINARY_DIR}/${target}_batch_${index}.cpp)
    file(CONFIGURE OUTPUT ${batch} CONTENT "${content}" @ONLY)
    list(APPEND batches ${batch})
  endif()
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

# vesk_test(NAME [DEPS targets...]): one GoogleTest executable test_<NAME> from the
# .cpp files of this directory tree, linked with the shared test support.
function(vesk_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  vesk_collect_sources(sources)
  foreach(dir ${sources_children})
    add_subdirectory(${dir})
  endforeach()
  if(NOT sources)
    return()
  endif()
  vesk_batch_sources(test_${name} "${sources}" batches)
  add_executable(test_${name} ${batches})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(TARGET vesk_test_support)
    target_link_libraries(test_${name} PRIVATE vesk_test_support)
  endif()
  vesk_warnings(test_${name})
  vesk_test_code(test_${name})
  add_test(NAME ${name} COMMAND test_${name})
  # A backstop for a hang no test's own bound catches, never a pace to keep:
  # every wait in a test ends by its event or by the tests' hang guard of five
  # minutes (a child process's, once it has used no CPU and written nothing for
  # five), which only a fault reaches, so a suite that goes on making progress
  # ends far sooner even on a loaded machine or under the sanitizers (the
  # slowest took about 3 minutes at a load of 40).
  set_tests_properties(${name} PROPERTIES TIMEOUT 3600)
endfunction()
