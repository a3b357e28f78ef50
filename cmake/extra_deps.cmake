# Libraries beyond the C++ runtime that orvane_core links.

# Editor windows: Xlib on the DISPLAY display.
find_package(X11 REQUIRED)
target_link_libraries(orvane_core PUBLIC X11::X11)

# LV2 plug-ins: lilv reads their data, suil wraps their editors; lv2-dev's headers.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ORVANE_LV2 REQUIRED IMPORTED_TARGET lilv-0 suil-0 serd-0)
target_link_libraries(orvane_core PUBLIC PkgConfig::ORVANE_LV2)
