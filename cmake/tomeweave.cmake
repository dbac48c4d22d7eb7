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

# Include roots belong to targets: a library's public folder reaches the targets that link it
# and no other, so a layer (platform, then quirewright, then desktop) cannot include a header of
# one it does not link.
#   platform/<module>, tests/<folder>, bench/support: "platform/json/json.h" through a folder of
#     the build tree that holds a link to that one module (tw_public_folder);
#   quirewright: "quirewright/error.h" from quirewright/include;
#   desktop: "storage/database.h" from desktop/.

# tw_public_folder(target PUBLIC|INTERFACE folder): `folder` (under the source tree) as the
# target's public headers, included by its path from the top ("platform/json/json.h").
function(tw_public_folder target scope folder)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${folder})
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  get_filename_component(parent ${root}/${rel} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${folder} ${root}/${rel} SYMBOLIC)
  target_include_directories(${target} ${scope} ${root})
endfunction()

# tw_library(name SOURCES ... [DEPS ...]): one static library per folder; its folder is its
# public headers (desktop's libraries share desktop/ as their root).
function(tw_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${TW_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS} fmt::fmt Threads::Threads)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(rel MATCHES "^desktop(/|$)")
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/desktop)
  elseif(rel MATCHES "^(platform|tests)/")
    tw_public_folder(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
endfunction()

# tw_test(name SOURCES ... [DEPS ...] [LABELS ...]): one GoogleTest binary per library.
# Tests run with their own folder as working directory so fixtures resolve by relative path.
# Label "gui" marks tests that need a display (run under xvfb, skipped under sanitizers).
function(tw_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${TW_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # A test is no layer: it may reach its library's private headers and the test helpers of other
  # folders ("quirewright/tests/book_testing.h") by their path from the top.
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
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
