# The updater's native status window, built on its own until the rest of app/ builds for
# Windows. The UI hooks it installs come with ns_platform once that builds here.
add_library(ns_win32_window STATIC ${PROJECT_SOURCE_DIR}/app/Win32StatusWindow.cpp)
if(TARGET ns_platform)
  target_link_libraries(ns_win32_window PUBLIC ns_platform)
else()
  target_sources(ns_win32_window PRIVATE ${PROJECT_SOURCE_DIR}/platform/UiHooks.cpp)
endif()
target_include_directories(ns_win32_window PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
target_compile_features(ns_win32_window PUBLIC cxx_std_20)
target_compile_definitions(ns_win32_window PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(ns_win32_window PUBLIC user32 gdi32)
