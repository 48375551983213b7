# Shared build settings and helpers of the whole tree.

add_compile_options(-Wall -Wextra)
# Header-only asio without Boost; no deprecated interfaces. asio decides on
# std::aligned_alloc from what the standard library has declared before its
# first include, so two sources with another include order would allocate and
# free with different functions: fix the choice for the whole tree.
add_compile_definitions(ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)

# lld links a test program with a fraction of the CPU time of the default
# linker (most with the sanitizers' debug line tables), and on one thread
# (a CI pass already keeps every core busy with other steps). Where lld is
# missing the default linker is used; -DQORV_LINKER= (empty) chooses it too.
set(QORV_LINKER "lld" CACHE STRING "Linker passed to -fuse-ld= (empty: the compiler's default)")
if(QORV_LINKER)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=${QORV_LINKER}" QORV_HAVE_LINKER_${QORV_LINKER})
  if(QORV_HAVE_LINKER_${QORV_LINKER})
    add_link_options("-fuse-ld=${QORV_LINKER}")
    if(QORV_LINKER STREQUAL "lld")
      add_link_options("LINKER:--threads=1")
    endif()
  else()
    message(STATUS "Linker ${QORV_LINKER} not found: the default linker is used")
  endif()
endif()

# The daemons run side by side for months on a device with little flash and
# memory, and nearly all of what they hold resident is their mapped code.
# Every function and object gets a section of its own, so the linker drops
# whatever a program or library does not reach (header code instantiated in
# a unity batch and never called, the unused half of a component's static
# library). A release build is optimised for size: the daemons wait on
# sockets, and their round trips cost system calls and wake-ups, not
# instructions. -DQORV_RELEASE_OPT=-O3 brings back the speed setting.
# Inline functions (the header code of the standard library, asio and JSON
# that every library instantiates for itself) are not exported from the
# shared libraries: their dynamic symbol tables, which every program that
# loads them reads at start, shrink by a third (libtavric 1.33 to 0.93 MB,
# 0.5 MB less resident in blesetupd). Static data, the inline functions' own
# statics included, stays exported and so one per process.
add_compile_options(-ffunction-sections -fdata-sections)
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fvisibility-inlines-hidden>)
add_link_options(LINKER:--gc-sections)
set(QORV_RELEASE_OPT "-Os" CACHE STRING "Optimisation flag of release builds")
foreach(lang C CXX)
  string(REGEX REPLACE "(^| )-O[0-9s]( |$)" "\\1${QORV_RELEASE_OPT}\\2" CMAKE_${lang}_FLAGS_RELEASE "${CMAKE_${lang}_FLAGS_RELEASE}")
endforeach()

if(QORV_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QORV_SANITIZE STREQUAL "thread")
  # asio uses std::atomic_thread_fence, which TSan does not model; its
  # warning about that says nothing about our code.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT QORV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QORV_SANITIZE must be empty, address or thread")
endif()

# Unity builds: each target's sources are compiled a batch at a time, as one
# translation unit, so the heavy headers every source takes (gtest, asio,
# nlohmann-json) are parsed and instantiated once per batch instead of once
# per file, which saves a large part of a full build's CPU time. The sources
# of a batch see each other's file-local names; where two of a target's
# sources define the same internal name, the target says so:
#   set_source_files_properties(<file> PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# or, where nearly every source does (one name per module, say),
#   set_target_properties(<target> PROPERTIES UNITY_BUILD OFF)
# -DQORV_UNITY_BUILD=OFF compiles file by file (e.g. to see a file's own
# include mistakes, or for incremental builds of a single file).
option(QORV_UNITY_BUILD "Compile each target's sources in batches (unity build)" ON)
if(QORV_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  # Batches of 24: against 8, far fewer translation units parse the heavy
  # headers and instantiate the same templates again, about 12 % less
  # compile time (measured on a sanitizer build of the largest test
  # programs); the largest batch still compiles in a few minutes.
  if(NOT DEFINED CMAKE_UNITY_BUILD_BATCH_SIZE)
    set(CMAKE_UNITY_BUILD_BATCH_SIZE 24)
  endif()
  # A source in a batch is an included file to GCC, which then warns about a
  # test fixture in an anonymous namespace as if it sat in a header.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endif()

include(GoogleTest)

# qorv_test_code_opt(<target>): a test binary's own code is compiled without
# optimisation. The code under test keeps the build's level in its
# libraries; the tests' own code (gtest's macros and templates, the tables,
# the fixtures) is a large part of every build, takes about a quarter less
# to compile at -O0 (a third in a sanitizer build), and does little work at
# run time. Sanitizers instrument every access at either level.
function(qorv_test_code_opt target)
  target_compile_options(${target} PRIVATE -O0)
endfunction()

# The precompiled gmock/gtest headers of the test binaries, made once per
# build tree. GCC takes a precompiled header only where the compile flags
# match (it falls back to the plain header otherwise, so a mismatch costs time,
# never correctness): the maker is therefore an executable like the tests
# (position-independent executable code, the tree's warnings, sanitizers and
# gtest's own definitions).
function(qorv_use_gtest_pch target)
  if(NOT TARGET qorv_gtest_pch)
    set(main ${CMAKE_BINARY_DIR}/qorv_gtest_pch_main.cpp)
    if(NOT EXISTS ${main})
      file(WRITE ${main} "int main() { return 0; }\n")
    endif()
    add_executable(qorv_gtest_pch EXCLUDE_FROM_ALL ${main})
    target_link_libraries(qorv_gtest_pch PRIVATE GTest::gmock Threads::Threads)
    target_precompile_headers(qorv_gtest_pch PRIVATE
      "$<$<COMPILE_LANGUAGE:CXX>:<gmock/gmock.h$<ANGLE-R>>")
    qorv_test_code_opt(qorv_gtest_pch)
  endif()
  target_precompile_headers(${target} REUSE_FROM qorv_gtest_pch)
  # The shared header is C++ only.
  foreach(src IN LISTS ARGN)
    if(src MATCHES "\\.c$")
      set_source_files_properties(${src} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

# qorv_add_gtest(<name> SOURCES <files...> [LIBS <libs...>] [LABELS <labels...>])
# One test binary linked with gtest_main; its cases are listed by ctest at test
# time (not at build time, which keeps the build fast). Its sources take the
# shared precompiled gmock/gtest headers.
function(qorv_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  qorv_use_gtest_pch(${name} ${ARG_SOURCES})
  qorv_test_code_opt(${name})
  if(QORV_COMPONENT_UNTESTED)
    # A component built only for its dependents (QORV_UNTESTED_COMPONENTS):
    # the target stays for the component's own settings, but is neither built
    # nor run.
    set_property(TARGET ${name} PROPERTY EXCLUDE_FROM_ALL TRUE)
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300)
endfunction()

# qorv_add_pytest(<name> <script> [ARGS <args...>] [LABELS <labels...>] [TIMEOUT <s>])
# An end-to-end test written in Python (standard library plus Debian's python3
# modules), run with the system interpreter. Pass binaries as generator
# expressions in ARGS, e.g. $<TARGET_FILE:vedirevo>.
function(qorv_add_pytest name script)
  cmake_parse_arguments(ARG "" "TIMEOUT" "ARGS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND /usr/bin/python3 ${script} ${ARG_ARGS}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
endfunction()

# qorv_add_clang_fuzzer(<target> SOURCES <files...> [INCLUDES <dirs...>]
#                       [DEFINES <defs...>] [LINK <libs...>])
# A libFuzzer harness with ASan/UBSan, built with clang whatever compiler the
# tree uses (libFuzzer needs clang; its sanitizers cannot mix with a
# g++-sanitized library, so the sources it tests are compiled into it again).
# Its own build steps, so the harness compiles in parallel with the rest of
# the tree instead of inside its test. Sets <target>_FILE in the
# caller to the binary's path (not built without clang: the test then says
# what is missing). Sanitizer builds leave it out of "all": its tests run in
# the release pass only.
function(qorv_add_clang_fuzzer target)
  cmake_parse_arguments(ARG "" "" "SOURCES;INCLUDES;DEFINES;LINK" ${ARGN})
  find_program(QORV_CLANGXX NAMES clang++-14 clang++)
  find_program(QORV_CLANG NAMES clang-14 clang)
  # Beside its objects: a file of the target's own name would clash with it.
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}.dir)
  set(binary ${dir}/${target})
  set(${target}_FILE ${binary} PARENT_SCOPE)
  if(NOT QORV_CLANGXX OR NOT QORV_CLANG)
    message(STATUS "${target}: clang not found (install clang-14 and libclang-rt-14-dev); its fuzz test will fail")
    return()
  endif()
  # Line tables are all a crash report needs, and compile much faster than
  # full debug information.
  set(flags -O1 -gline-tables-only -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  foreach(def IN LISTS ARG_DEFINES)
    list(APPEND flags -D${def})
  endforeach()
  foreach(inc IN LISTS ARG_INCLUDES)
    list(APPEND flags -I${inc})
  endforeach()
  file(MAKE_DIRECTORY ${dir})
  # The C++ sources are compiled as one translation unit, like the tree's
  # unity batches: the harness then parses its heavy headers (JSON, asio)
  # once instead of once per source. C sources stay apart.
  set(sources "")
  set(unity "")
  set(unity_sources "")
  set(unity_text "")
  foreach(src IN LISTS ARG_SOURCES)
    get_filename_component(src ${src} ABSOLUTE)
    if(src MATCHES "\\.c$" OR NOT QORV_UNITY_BUILD)
      list(APPEND sources ${src})
    else()
      string(APPEND unity_text "#include \"${src}\"\n")
      list(APPEND unity_sources ${src})
    endif()
  endforeach()
  if(unity_sources)
    set(unity ${dir}/unity.cpp)
    file(CONFIGURE OUTPUT ${unity} CONTENT "${unity_text}" @ONLY)
    list(PREPEND sources ${unity})
  endif()
  set(objects "")
  set(index 0)
  foreach(src IN LISTS sources)
    get_filename_component(base ${src} NAME)
    set(obj ${dir}/${index}-${base}.o)
    math(EXPR index "${index} + 1")
    if(src MATCHES "\\.c$")
      set(compile ${QORV_CLANG} -std=c11)
    else()
      set(compile ${QORV_CLANGXX} -std=c++17)
    endif()
    set(deps ${src})
    if(src STREQUAL unity)
      set(deps ${unity} ${unity_sources})
    endif()
    file(RELATIVE_PATH shown ${CMAKE_BINARY_DIR} ${obj})
    add_custom_command(OUTPUT ${obj}
      COMMAND ${compile} ${flags} -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${deps}
      DEPFILE ${obj}.d
      COMMENT "Building fuzz harness object ${shown}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  add_custom_command(OUTPUT ${binary}
    COMMAND ${QORV_CLANGXX} -fsanitize=fuzzer,address,undefined -o ${binary} ${objects} ${ARG_LINK}
    DEPENDS ${objects}
    COMMENT "Linking fuzz harness ${target}"
    VERBATIM)
  if(QORV_SANITIZE)
    add_custom_target(${target} DEPENDS ${binary})
  else()
    add_custom_target(${target} ALL DEPENDS ${binary})
  endif()
endfunction()
