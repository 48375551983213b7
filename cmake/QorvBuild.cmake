# Shared build settings and helpers of the whole tree.

add_compile_options(-Wall -Wextra)
# Header-only asio without Boost; no deprecated interfaces. asio decides on
# std::aligned_alloc from what the standard library has declared before its
# first include, so two sources with another include order would allocate and
# free with different functions: fix the choice for the whole tree.
add_compile_definitions(ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)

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

include(GoogleTest)

# qorv_add_gtest(<name> SOURCES <files...> [LIBS <libs...>] [LABELS <labels...>])
# One test binary linked with gtest_main; its cases are listed by ctest at test
# time (not at build time, which keeps the build fast).
function(qorv_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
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
