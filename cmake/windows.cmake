# The 32-bit Windows side: the launcher executable, its test programs and the
# Wine session the tests run in. Included by the top-level CMakeLists.txt when
# cross-compiling with cmake/toolchain-i686-mingw32.cmake.

enable_language(RC)

set(QVT_HOST_TOOL "" CACHE FILEPATH
  "Native qvt tool used at build time to make the embedded archives")

# --- Wine: one prefix per build tree, one persistent wineserver, one Xvfb ----
set(QVT_WINE_DIR ${CMAKE_BINARY_DIR}/wine CACHE INTERNAL "")
set(QVT_WINE_SESSION ${CMAKE_SOURCE_DIR}/cmake/wine-session.sh)
# CTest runs every cross-compiled test program through this wrapper; it brings
# up the session on first use, so a single `ctest -R name` works too.
set(CMAKE_CROSSCOMPILING_EMULATOR bash ${QVT_WINE_SESSION} run ${QVT_WINE_DIR})

# Marks tests that run under Wine so the session is shut down after them.
function(qvt_wine_test)
  foreach(test_name IN LISTS ARGN)
    set_property(TEST ${test_name} APPEND PROPERTY FIXTURES_REQUIRED wine_session)
  endforeach()
endfunction()

# --- Launcher ----------------------------------------------------------------
set(QVT_WIN_LIBS user32 gdi32 shell32 advapi32 comctl32 ole32 kernel32)

file(GLOB QVT_LAUNCHER_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/framework/*.cpp
  ${CMAKE_SOURCE_DIR}/skin/*.cpp
  ${CMAKE_SOURCE_DIR}/launcher/*.cpp)
list(FILTER QVT_LAUNCHER_SOURCES EXCLUDE REGEX "/launcher/main\\.cpp$")
if(NOT QVT_LAUNCHER_SOURCES OR NOT EXISTS ${CMAKE_SOURCE_DIR}/launcher/main.cpp)
  message(FATAL_ERROR "the launcher's sources (launcher/main.cpp and others) are missing")
endif()

if(QVT_LAUNCHER_SOURCES)
  add_library(launcher_objects OBJECT ${QVT_LAUNCHER_SOURCES})
  target_include_directories(launcher_objects PUBLIC ${CMAKE_SOURCE_DIR})
endif()

if(EXISTS ${CMAKE_SOURCE_DIR}/launcher/main.cpp AND TARGET launcher_objects)
  add_executable(Dravonel WIN32
    ${CMAKE_SOURCE_DIR}/launcher/main.cpp
    $<TARGET_OBJECTS:launcher_objects>
    $<TARGET_OBJECTS:qvt_objects>)
  target_include_directories(Dravonel PRIVATE ${CMAKE_SOURCE_DIR})
  # The ten QVT_ exports come from their __declspec(dllexport) declarations in
  # archive/qvt.h; cdecl names are exported without decoration. Relocations
  # stay in the image (dynamic base), which another program's LoadLibrary of
  # the executable needs, since the host already sits at the default base.
  # A base above the usual 0x400000 lets a host program map the executable
  # where it was linked when it loads it for the exports; Wine does not
  # relocate an executable image.
  target_link_options(Dravonel PRIVATE -Wl,--dynamicbase -Wl,--nxcompat
    -Wl,--exclude-all-symbols -Wl,--image-base=0x10000000)
  target_link_libraries(Dravonel PRIVATE ${QVT_WIN_LIBS})
  set_target_properties(Dravonel PROPERTIES OUTPUT_NAME Dravonel)
endif()
