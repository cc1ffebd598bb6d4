# The plain services of the operating system, one implementation per system as in leveldb's
# Env (<Service>Posix.cpp, <Service>Windows.cpp), in two libraries that need neither GLib nor
# sockets and so build for Windows too:
#   ns_system   files, the running program and the programs it starts, removal on signals,
#               the console;
#               ns_encoding links it (its file streams sit on platform/File.h).
#   ns_desktop  a window closed by its title and private-profile (INI) files, for the
#               updater; on Linux it needs X11 and SimpleIni, so it is built with the updater.
if(WIN32)
  set(NS_SYSTEM_SUFFIX Windows)
  set(NS_WINDOW_SYSTEM Windows)
else()
  set(NS_SYSTEM_SUFFIX Posix)
  set(NS_WINDOW_SYSTEM X11)
endif()
set(NS_SYSTEM_SOURCES)
set(NS_DESKTOP_SOURCES ${PROJECT_SOURCE_DIR}/platform/WindowCloser${NS_WINDOW_SYSTEM}.cpp
                       ${PROJECT_SOURCE_DIR}/platform/ProfileValue.cpp)
# Every implementation for every system, kept out of ns_platform's sources.
set(NS_SYSTEM_OWN_SOURCES ${PROJECT_SOURCE_DIR}/platform/ProfileText.cpp
                          ${PROJECT_SOURCE_DIR}/platform/ProfileValue.cpp
                          ${PROJECT_SOURCE_DIR}/platform/WindowCloserX11.cpp
                          ${PROJECT_SOURCE_DIR}/platform/WindowCloserWindows.cpp)
foreach(service File Process RemoveOnSignal Console PrivateProfile)
  set(source ${PROJECT_SOURCE_DIR}/platform/${service}${NS_SYSTEM_SUFFIX}.cpp)
  if(service STREQUAL "PrivateProfile")
    list(APPEND NS_DESKTOP_SOURCES ${source})
  else()
    list(APPEND NS_SYSTEM_SOURCES ${source})
  endif()
  list(APPEND NS_SYSTEM_OWN_SOURCES ${PROJECT_SOURCE_DIR}/platform/${service}Posix.cpp
       ${PROJECT_SOURCE_DIR}/platform/${service}Windows.cpp)
endforeach()

add_library(ns_system STATIC ${NS_SYSTEM_SOURCES})
target_link_libraries(ns_system PUBLIC Threads::Threads)
target_include_directories(ns_system PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
target_compile_features(ns_system PUBLIC cxx_std_20)

if(WIN32 OR NS_BUILD_UPDATER)
  if(NOT WIN32)
    pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
    pkg_check_modules(SIMPLEINI REQUIRED IMPORTED_TARGET simpleini)
    # Private-profile files are read as INI text there.
    list(APPEND NS_DESKTOP_SOURCES ${PROJECT_SOURCE_DIR}/platform/ProfileText.cpp)
  endif()
  add_library(ns_desktop STATIC ${NS_DESKTOP_SOURCES})
  target_link_libraries(ns_desktop PUBLIC ns_system)
  if(NOT WIN32)
    # Byte strings pass through the INI reader unconverted.
    target_compile_definitions(ns_desktop PUBLIC SI_NO_CONVERSION)
    target_link_libraries(ns_desktop PRIVATE PkgConfig::X11 PkgConfig::SIMPLEINI)
  endif()
endif()
