# How the tree maps onto targets: one static library per source directory,
# one test binary per tested directory, one fuzz executable per fuzz/*_fuzz.cpp.
# Sources are picked up by glob so that adding a file never needs an edit;
# adding a directory does, and larkpost_check_layout() says so instead of
# leaving its files out of the build without a word.

# Directories of sources, tests and fuzz targets that some target claims.
set_property(GLOBAL PROPERTY LARKPOST_SOURCE_DIRS "")
set_property(GLOBAL PROPERTY LARKPOST_TEST_DIRS "")
set_property(GLOBAL PROPERTY LARKPOST_FUZZ_TARGETS "")

# Each library exposes its own headers and no others: a directory of its own
# in the build tree holds links to them under their source paths
# (include/lp_http/internal/http/client.h), and that directory is the
# library's include path. A file then finds only the headers of the
# libraries its target links, so an include that points up a layer
# (internal/ into client/, the Cashu math into the network code) fails to
# compile instead of waiting for a review. <files> are relative to the
# source root.
function(larkpost_expose name scope)
  set(root ${CMAKE_BINARY_DIR}/include/${name})
  file(REMOVE_RECURSE ${root})
  foreach(f IN LISTS ARGN)
    get_filename_component(d ${f} DIRECTORY)
    file(MAKE_DIRECTORY ${root}/${d})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${f} ${root}/${f} SYMBOLIC)
  endforeach()
  target_include_directories(${name} ${scope} ${root})
endfunction()

# The files of <dir> itself, not of its subdirectories, which are modules of
# their own (client/cashu/wallet is not part of client/cashu), relative to
# the source root, less those that larkpost_module_files() gave to another
# library: sources in `srcs`, headers (and other included files) in `hdrs`.
function(larkpost_dir_files dir srcs hdrs)
  get_property(taken GLOBAL PROPERTY LARKPOST_TAKEN_FILES)
  file(GLOB all CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/${dir}/*)
  set(s "")
  set(h "")
  foreach(f IN LISTS all)
    if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${f} OR f IN_LIST taken)
      continue()
    endif()
    if(f MATCHES "\\.cpp$")
      list(APPEND s ${f})
    else()
      list(APPEND h ${f})
    endif()
  endforeach()
  set(${srcs} ${s} PARENT_SCOPE)
  set(${hdrs} ${h} PARENT_SCOPE)
endfunction()

# The library of the files <srcs> (sources) and <hdrs> (exposed headers).
# Without sources it is an INTERFACE library, so dependants link it already.
function(larkpost_library name srcs hdrs)
  if(NOT srcs)
    add_library(${name} INTERFACE)
    larkpost_expose(${name} INTERFACE ${hdrs})
    target_link_libraries(${name} INTERFACE ${ARGN})
    return()
  endif()
  list(TRANSFORM srcs PREPEND ${CMAKE_SOURCE_DIR}/)
  add_library(${name} STATIC ${srcs})
  larkpost_expose(${name} PUBLIC ${hdrs})
  target_compile_options(${name} PRIVATE ${LARKPOST_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

# larkpost_module(<name> <dir> <dependencies>...): the files of <dir> itself
# (see larkpost_dir_files).
function(larkpost_module name dir)
  set_property(GLOBAL APPEND PROPERTY LARKPOST_SOURCE_DIRS ${dir})
  larkpost_dir_files(${dir} srcs hdrs)
  larkpost_library(${name} "${srcs}" "${hdrs}" ${ARGN})
endfunction()

# larkpost_module_files(<name> <dir> FILES <stem>... DEPENDS <dependency>...):
# part of a directory as a library of its own: the files of <dir> named
# <stem>.cpp and <stem>.h. A later larkpost_module() of the same directory
# takes the rest. scripts/lint-layers.mjs reads the stems from here.
function(larkpost_module_files name dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "FILES;DEPENDS")
  set(srcs "")
  set(hdrs "")
  foreach(stem IN LISTS arg_FILES)
    set(found OFF)
    foreach(ext cpp h)
      if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/${stem}.${ext})
        set(found ON)
        set_property(GLOBAL APPEND PROPERTY LARKPOST_TAKEN_FILES ${dir}/${stem}.${ext})
        if(ext STREQUAL "cpp")
          list(APPEND srcs ${dir}/${stem}.${ext})
        else()
          list(APPEND hdrs ${dir}/${stem}.${ext})
        endif()
      endif()
    endforeach()
    if(NOT found)
      message(FATAL_ERROR "${name}: ${dir} has no ${stem}.cpp or ${stem}.h")
    endif()
  endforeach()
  larkpost_library(${name} "${srcs}" "${hdrs}" ${arg_DEPENDS})
endfunction()

# larkpost_program(<library> <executable> <dir> <dependencies>...): the
# executable is <dir>/main.cpp, which only wires things together; the rest
# of <dir> is a library, so that tests link what main calls.
function(larkpost_program lib exe dir)
  set_property(GLOBAL APPEND PROPERTY LARKPOST_SOURCE_DIRS ${dir})
  larkpost_dir_files(${dir} srcs hdrs)
  list(REMOVE_ITEM srcs ${dir}/main.cpp)
  larkpost_library(${lib} "${srcs}" "${hdrs}" ${ARGN})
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

# Tests find the shared helpers as tests/..., and the code under test through
# the libraries they link, as everything else does.
function(larkpost_test_includes name)
  set(root ${CMAKE_BINARY_DIR}/include/tests)
  if(NOT EXISTS ${root}/tests)
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/tests ${root}/tests SYMBOLIC)
  endif()
  target_include_directories(${name} PRIVATE ${root})
endfunction()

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
  larkpost_test_includes(${name})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest_main GTest::gmock)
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
