# The application's top-level module (start-up, router, conversion commands) and the executable.
set(tw_app_sources ${CMAKE_CURRENT_SOURCE_DIR}/router.cpp)
set(tw_app_deps platform_json platform_runtime platform_log)
foreach(lib desktop_infrastructure desktop_storage desktop_auth desktop_services desktop_pdf
            quirewright platform_shell platform_dirs platform_http)
  if(TARGET ${lib})
    list(APPEND tw_app_deps ${lib})
  endif()
endforeach()

tw_library(desktop_app SOURCES ${tw_app_sources} DEPS ${tw_app_deps})
tw_test(desktop_app_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/router_test.cpp
        DEPS desktop_app)
