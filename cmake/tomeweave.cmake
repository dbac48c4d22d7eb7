# Shared build rules: warnings, sanitizers and the library/test helpers every folder uses.

set(TW_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports these falsely inside the standard library; they stay warnings.
  list(APPEND TW_WARNINGS -Wno-error=restrict -Wno-error=stringop-overflow
       -Wno-error=array-bounds -Wno-error=maybe-uninitialized)
endif()
if(TW_WERROR)
  list(APPEND TW_WARNINGS -Werror)
endif()

if(TW_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Include roots: "platform/json/json.h", "quirewright/error.h", "storage/database.h".
include_directories(${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/quirewright/include
                    ${CMAKE_SOURCE_DIR}/desktop)

# tw_library(name SOURCES ... [DEPS ...]): one static library per folder.
function(tw_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${TW_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS} fmt::fmt Threads::Threads)
endfunction()

# tw_test(name SOURCES ... [DEPS ...] [LABELS ...]): one GoogleTest binary per library.
# Tests run with their own folder as working directory so fixtures resolve by relative path.
# Label "gui" marks tests that need a display (run under xvfb, skipped under sanitizers).
function(tw_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${TW_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "NO_PROXY=127.0.0.1,localhost;no_proxy=127.0.0.1,localhost;http_proxy=;https_proxy=;HTTP_PROXY=;HTTPS_PROXY=;ALL_PROXY=;all_proxy=")
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()

# tw_fuzz(name SOURCES ... [DEPS ...]): a libFuzzer target, built only with TW_FUZZ (clang).
# Seeds go in <folder>/fuzz/<name>/.
function(tw_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT TW_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
endfunction()
if(TW_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
