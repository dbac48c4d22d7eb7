# The application's top-level module (start-up, router, command table) and the executable.
set(tw_app_dir ${CMAKE_CURRENT_SOURCE_DIR})
tw_library(desktop_app
  SOURCES ${tw_app_dir}/router.cpp
  DEPS platform_json platform_runtime platform_log)
tw_test(desktop_app_tests SOURCES ${tw_app_dir}/tests/router_test.cpp DEPS desktop_app)

if(TW_GUI)
  tw_library(desktop_main
    SOURCES ${tw_app_dir}/commands.cpp ${tw_app_dir}/conversion_commands.cpp
            ${tw_app_dir}/startup.cpp
    DEPS desktop_app desktop_storage desktop_services desktop_auth desktop_infrastructure
         platform_shell)
  if(TW_DEV_BUILD)
    target_compile_definitions(desktop_main PRIVATE TW_DEV_BUILD=1)
  endif()
  tw_test(desktop_main_tests SOURCES ${tw_app_dir}/tests/conversion_commands_test.cpp
          DEPS desktop_main test_fakes TIMEOUT 900)
  add_executable(tomeweave ${tw_app_dir}/main.cpp)
  target_compile_options(tomeweave PRIVATE ${TW_WARNINGS})
  target_link_libraries(tomeweave PRIVATE desktop_main)
endif()
