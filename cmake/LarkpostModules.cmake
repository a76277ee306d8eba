# How the tree maps onto targets: one static library per source directory,
# one test binary per tested directory, one fuzz executable per fuzz/*_fuzz.cpp.
# Sources are picked up by glob so that adding a file never needs an edit;
# adding a directory does, and larkpost_check_layout() says so instead of
# leaving its files out of the build without a word.

# Directories of sources, tests and fuzz targets that some target claims.
set_property(GLOBAL PROPERTY LARKPOST_SOURCE_DIRS "")
set_property(GLOBAL PROPERTY LARKPOST_TEST_DIRS "")
set_property(GLOBAL PROPERTY LARKPOST_FUZZ_TARGETS "")

# larkpost_module(<name> <dir> <dependencies>...): the *.cpp of <dir> itself,
# not of its subdirectories, which are modules of their own
# (client/cashu/wallet is not part of client/cashu). A directory that holds
# no sources yet gives an INTERFACE library, so dependants link it already.
function(larkpost_module name dir)
  set_property(GLOBAL APPEND PROPERTY LARKPOST_SOURCE_DIRS ${dir})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT srcs)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARGN})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${LARKPOST_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

# larkpost_program(<library> <executable> <dir> <dependencies>...): the
# executable is <dir>/main.cpp, which only wires things together; the rest
# of <dir> is a library, so that tests link what main calls.
function(larkpost_program lib exe dir)
  set_property(GLOBAL APPEND PROPERTY LARKPOST_SOURCE_DIRS ${dir})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX ".*/main\\.cpp$")
  add_library(${lib} STATIC ${srcs})
  target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${lib} PRIVATE ${LARKPOST_WARNINGS})
  target_link_libraries(${lib} PUBLIC ${ARGN})
  add_executable(${exe} ${dir}/main.cpp)
  target_compile_options(${exe} PRIVATE ${LARKPOST_WARNINGS})
  target_link_libraries(${exe} PRIVATE ${lib})
  # An agent host starts the tool server often and waits for its first
  # answer. The dynamic loader's work on libstdc++ (thousands of symbol
  # relocations, and the page faults of writing them) was about a quarter of
  # the CPU time to that answer; linked in, only the parts used are there.
  # The sanitizer runtimes expect the shared C++ library, so those builds
  # keep it.
  if(LARKPOST_STATIC_CXX_RUNTIME)
    target_link_options(${exe} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()

# Test binaries that exercise threads; ctest -L concurrent runs them, and the
# target concurrent_tests builds just them (the ThreadSanitizer build).
set(LARKPOST_CONCURRENT_TESTS test_base test_http test_mcp test_fs test_wallet)
if(LARKPOST_WITH_TESTS)
  add_custom_target(concurrent_tests)
endif()

# larkpost_tests(<name> <dir> <libraries>...): tests/<dir>/*_test.cpp.
function(larkpost_tests name dir)
  set_property(GLOBAL APPEND PROPERTY LARKPOST_TEST_DIRS tests/${dir})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${dir}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_compile_options(${name} PRIVATE ${LARKPOST_WARNINGS})
  target_compile_definitions(${name} PRIVATE LARKPOST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest_main GTest::gmock)
  if(TARGET larkpost_test_pch)
    target_precompile_headers(${name} REUSE_FROM larkpost_test_pch)
  endif()
  set(labels "")
  if(name IN_LIST LARKPOST_CONCURRENT_TESTS)
    set(labels LABELS concurrent)
    add_dependencies(concurrent_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${labels})
endfunction()

# larkpost_fuzz(<name> <libraries>...): fuzz/<name>.cpp, a libFuzzer target.
# Only its own link takes -fsanitize=fuzzer (which brings libFuzzer's main);
# the libraries are built with fuzzer-no-link.
function(larkpost_fuzz name)
  set_property(GLOBAL APPEND PROPERTY LARKPOST_FUZZ_TARGETS ${name})
  if(NOT LARKPOST_FUZZ)
    return()
  endif()
  add_executable(${name} fuzz/${name}.cpp)
  target_compile_options(${name} PRIVATE ${LARKPOST_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_targets ${name})
endfunction()

# Appends to `out` the files whose `part` (DIRECTORY or NAME_WE) is not in
# the list `claimed`.
function(larkpost_unclaimed out part claimed)
  set(left ${${out}})
  foreach(f IN LISTS ARGN)
    get_filename_component(key ${f} ${part})
    if(NOT key IN_LIST claimed)
      list(APPEND left ${f})
    endif()
  endforeach()
  set(${out} ${left} PARENT_SCOPE)
endfunction()

# Fails the configuration when a directory holds sources, tests or fuzz
# targets that no call above claims.
function(larkpost_check_layout)
  get_property(src_dirs GLOBAL PROPERTY LARKPOST_SOURCE_DIRS)
  get_property(test_dirs GLOBAL PROPERTY LARKPOST_TEST_DIRS)
  get_property(fuzz_targets GLOBAL PROPERTY LARKPOST_FUZZ_TARGETS)
  set(missing "")
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}
       ${CMAKE_SOURCE_DIR}/internal/*.cpp ${CMAKE_SOURCE_DIR}/client/*.cpp ${CMAKE_SOURCE_DIR}/cmd/*.cpp)
  larkpost_unclaimed(missing DIRECTORY "${src_dirs}" ${files})
  if(LARKPOST_WITH_TESTS)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests/*_test.cpp)
    larkpost_unclaimed(missing DIRECTORY "${test_dirs}" ${files})
  endif()
  file(GLOB files CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  larkpost_unclaimed(missing NAME_WE "${fuzz_targets}" ${files})
  if(missing)
    list(JOIN missing "\n  " text)
    message(FATAL_ERROR "no target builds these files; add their directory to CMakeLists.txt:\n  ${text}")
  endif()
endfunction()
