# The application's top-level module (start-up, router, command table) and the executable.
set(tw_app_dir ${CMAKE_CURRENT_SOURCE_DIR})
tw_library(desktop_app
  SOURCES ${tw_app_dir}/router.cpp
  DEPS platform_json platform_runtime platform_log platform_revealer)
tw_test(desktop_app_tests SOURCES ${tw_app_dir}/tests/router_test.cpp DEPS desktop_app)

if(TW_GUI)
  tw_library(desktop_main
    SOURCES ${tw_app_dir}/commands/registry.cpp ${tw_app_dir}/conversion_commands.cpp
            ${tw_app_dir}/startup.cpp
    DEPS desktop_app desktop_commands desktop_updates desktop_storage desktop_services desktop_auth desktop_infrastructure
         platform_shell)
  if(TW_DEV_BUILD)
    target_compile_definitions(desktop_main PRIVATE TW_DEV_BUILD=1)
  endif()
  tw_test(desktop_main_tests SOURCES ${tw_app_dir}/tests/conversion_commands_test.cpp
          ${tw_app_dir}/commands/tests/registry_test.cpp
          DEPS desktop_main test_fakes test_support quirewright_book_testing TIMEOUT 900)
  add_executable(tomeweave ${tw_app_dir}/main.cpp)
  target_compile_options(tomeweave PRIVATE ${TW_WARNINGS})
  target_link_libraries(tomeweave PRIVATE desktop_main)

  # The program itself, run as a child with a throw-away home.
  tw_test(desktop_startup_tests SOURCES ${tw_app_dir}/tests/startup_test.cpp
          DEPS desktop_infrastructure desktop_storage TIMEOUT 600)
  target_compile_definitions(desktop_startup_tests PRIVATE
                             TW_TOMEWEAVE_EXE="$<TARGET_FILE:tomeweave>")
  add_dependencies(desktop_startup_tests tomeweave)
  pkg_check_modules(TW_APP_X11 REQUIRED IMPORTED_TARGET x11)
  pkg_check_modules(TW_APP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  tw_test(desktop_program_gui_tests SOURCES ${tw_app_dir}/tests/program_gui_test.cpp ${tw_app_dir}/tests/x11_windows.cpp
          DEPS desktop_infrastructure platform_json platform_shell PkgConfig::TW_APP_X11
               PkgConfig::TW_APP_HTTPLIB
          LABELS gui TIMEOUT 600)
  target_compile_definitions(desktop_program_gui_tests PRIVATE
                             TW_TOMEWEAVE_EXE="$<TARGET_FILE:tomeweave>")
  add_dependencies(desktop_program_gui_tests tomeweave)

  # The formula renderer in the real engine, with the front end's build and a page that stays
  # silent.
  tw_pack_assets(${CMAKE_CURRENT_BINARY_DIR}/silent_renderer_pages.cpp
                 ${tw_app_dir}/tests/silent_renderer tw_silent_renderer_pages)
  tw_test(desktop_formula_renderer_gui_tests
          SOURCES ${tw_app_dir}/tests/formula_renderer_gui_test.cpp
                  ${CMAKE_CURRENT_BINARY_DIR}/silent_renderer_pages.cpp
          DEPS desktop_main platform_images platform_crypto LABELS gui TIMEOUT 600)
  target_compile_definitions(desktop_formula_renderer_gui_tests PRIVATE
                             TW_RENDERER_ARTEFACTS="${CMAKE_BINARY_DIR}/test-artifacts/formula-renderer")

  # PDF conversions through the router with the renderer window and loopback peers.
  tw_test(desktop_pdf_gui_tests SOURCES ${tw_app_dir}/tests/pdf_conversion_gui_test.cpp
          DEPS desktop_main desktop_pdf test_fakes quirewright_book_testing LABELS gui
          TIMEOUT 900)
endif()
