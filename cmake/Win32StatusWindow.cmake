# The updater's native status window for the programs that show it alone
# (tests/windows/StatusWindowShow): it is built as part of ns_app.
add_library(ns_win32_window INTERFACE)
target_link_libraries(ns_win32_window INTERFACE ns_app)
