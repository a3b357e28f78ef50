# Libraries beyond the C++ runtime that orvane_core links.

# Editor windows: Xlib on the DISPLAY display.
find_package(X11 REQUIRED)
target_link_libraries(orvane_core PUBLIC X11::X11)
