# Resources of the launcher: artwork drawn by a script, the sample installer,
# the compiled user guide and the two embedded archives, all made in the build
# tree, then compiled with the resource script into one object that goes into
# Dravonel.exe and windows_tests.exe. Included by cmake/windows.cmake.

set(DRAVONEL_ARCHIVE_PASSWORD "mQ284rZe" CACHE STRING
  "Password of the embedded archives; the launcher extracts with the same text")
set(DRAVONEL_INSTALLER "" CACHE FILEPATH
  "Installer packed as IDR_EXE_VELTA (empty: the sample installer built here)")
set(DRAVONEL_USER_GUIDE "" CACHE FILEPATH
  "Compiled help file packed as IDR_CHM_VELTA (empty: the guide built from resources/guide)")
set(DRAVONEL_PYTHON /usr/bin/python3 CACHE FILEPATH
  "Python with Pillow, for the artwork generator")
find_program(DRAVONEL_CHMCMD chmcmd)

if(NOT DRAVONEL_ARCHIVE_PASSWORD MATCHES "^[A-Za-z0-9]+$")
  message(FATAL_ERROR "DRAVONEL_ARCHIVE_PASSWORD must be letters and digits")
endif()

set(_res_src ${CMAKE_SOURCE_DIR}/resources)
set(_res_out ${CMAKE_BINARY_DIR}/resources)
file(MAKE_DIRECTORY ${_res_out})

# --- Sample installer --------------------------------------------------------
# Always built: the Windows tests start it as a process named VELTA.exe.
add_executable(velta_sample WIN32 ${_res_src}/sample_installer/velta.c)
set_target_properties(velta_sample PROPERTIES OUTPUT_NAME VELTA
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/sample_installer)
target_link_options(velta_sample PRIVATE -s)
set(DRAVONEL_SAMPLE_INSTALLER ${CMAKE_BINARY_DIR}/sample_installer/VELTA.exe)

if(DRAVONEL_INSTALLER)
  set(_installer ${DRAVONEL_INSTALLER})
  set(_installer_dep ${DRAVONEL_INSTALLER})
else()
  set(_installer ${DRAVONEL_SAMPLE_INSTALLER})
  set(_installer_dep velta_sample)
endif()

# --- User guide --------------------------------------------------------------
set(_guide_sources index.html install.html troubleshooting.html style.css toc.hhc index.hhk guide.hhp)
list(TRANSFORM _guide_sources PREPEND ${_res_src}/guide/ OUTPUT_VARIABLE _guide_inputs)
if(DRAVONEL_USER_GUIDE)
  set(_guide ${DRAVONEL_USER_GUIDE})
else()
  if(NOT DRAVONEL_CHMCMD)
    message(FATAL_ERROR "chmcmd (Debian package fp-utils) is needed to build the user guide")
  endif()
  set(_guide_dir ${_res_out}/guide)
  set(_guide ${_guide_dir}/Pelorix_UserGuide.chm)
  # chmcmd writes the help file next to its project file, so it runs on a copy.
  add_custom_command(OUTPUT ${_guide}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${_guide_dir}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_guide_dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${_guide_inputs} ${_guide_dir}
    COMMAND ${CMAKE_COMMAND} -E chdir ${_guide_dir} ${DRAVONEL_CHMCMD} guide.hhp
    DEPENDS ${_guide_inputs}
    COMMENT "Compiling the user guide")
endif()

# --- Artwork -----------------------------------------------------------------
set(_art_files background129.bmp region130.bin icon128.ico cursor134.cur
  button131.bmp button132.bmp button133.bmp button136.bmp button137.bmp button138.bmp
  button139.bmp button140.bmp button141.bmp)
list(TRANSFORM _art_files PREPEND ${_res_out}/ OUTPUT_VARIABLE _art_outputs)
add_custom_command(OUTPUT ${_art_outputs}
  COMMAND ${DRAVONEL_PYTHON} ${_res_src}/artwork/generate.py ${_res_out}
  DEPENDS ${_res_src}/artwork/generate.py
  COMMENT "Drawing the launcher's artwork")

# --- Embedded archives -------------------------------------------------------
if(NOT QVT_HOST_TOOL)
  message(FATAL_ERROR "QVT_HOST_TOOL must name the native qvt tool (it makes the embedded archives)")
endif()
set(_installer_archive ${_res_out}/installer144.qvt)
set(_guide_archive ${_res_out}/guide145.qvt)
add_custom_command(OUTPUT ${_installer_archive}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${_installer_archive}
  COMMAND ${QVT_HOST_TOOL} add ${_installer_archive} ${_installer}
          --name IDR_EXE_VELTA --password ${DRAVONEL_ARCHIVE_PASSWORD}
  DEPENDS ${_installer_dep} ${QVT_HOST_TOOL}
  COMMENT "Packing the installer archive")
add_custom_command(OUTPUT ${_guide_archive}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${_guide_archive}
  COMMAND ${QVT_HOST_TOOL} add ${_guide_archive} ${_guide}
          --name IDR_CHM_VELTA --password ${DRAVONEL_ARCHIVE_PASSWORD}
  DEPENDS ${_guide} ${QVT_HOST_TOOL}
  COMMENT "Packing the user-guide archive")

# --- Resource script ---------------------------------------------------------
set(_rc_object ${_res_out}/Dravonel_rc.o)
add_custom_command(OUTPUT ${_rc_object}
  COMMAND ${CMAKE_RC_COMPILER} -O coff -I ${_res_src} -I ${_res_out}
          -i ${_res_src}/Dravonel.rc -o ${_rc_object}
  DEPENDS ${_res_src}/Dravonel.rc ${_res_src}/resource_ids.h ${_res_src}/Dravonel.exe.manifest
          ${_art_outputs} ${_installer_archive} ${_guide_archive}
  COMMENT "Compiling the launcher's resources")
set_source_files_properties(${_rc_object} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
# The artwork and the archives feed two resource objects; one target makes them
# first, so that parallel make never runs their commands twice at once.
add_custom_target(dravonel_payloads DEPENDS ${_art_outputs} ${_installer_archive} ${_guide_archive})
add_custom_target(dravonel_resources DEPENDS ${_rc_object})
add_dependencies(dravonel_resources dravonel_payloads)

if(TARGET Dravonel)
  target_sources(Dravonel PRIVATE ${_rc_object})
  add_dependencies(Dravonel dravonel_resources)
  target_compile_definitions(Dravonel PRIVATE
    DRAVONEL_ARCHIVE_PASSWORD="${DRAVONEL_ARCHIVE_PASSWORD}")
endif()
if(TARGET launcher_objects)
  target_compile_definitions(launcher_objects PRIVATE
    DRAVONEL_ARCHIVE_PASSWORD="${DRAVONEL_ARCHIVE_PASSWORD}")
endif()

# --- Test payloads -----------------------------------------------------------
# windows_tests carries the same resources plus broken copies of the installer
# archive, to see how the launcher treats a library that fails mid-way.
# windows_tests is defined later (tests/windows), so its part runs deferred.
function(dravonel_add_test_resources)
  if(NOT TARGET windows_tests)
    if(QVT_TESTS)
      message(FATAL_ERROR "windows_tests is missing: its resources cannot be added")
    endif()
    return()
  endif()
  set(_damaged ${_res_out}/installer_truncated.qvt ${_res_out}/installer_flipped.qvt)
  add_custom_command(OUTPUT ${_damaged}
    COMMAND ${DRAVONEL_PYTHON} ${CMAKE_SOURCE_DIR}/tests/windows/damage_archive.py
            ${_installer_archive} ${_res_out}
    DEPENDS ${_installer_archive} ${CMAKE_SOURCE_DIR}/tests/windows/damage_archive.py
    COMMENT "Making damaged copies of the installer archive")
  set(_test_rc_object ${_res_out}/windows_tests_rc.o)
  add_custom_command(OUTPUT ${_test_rc_object}
    COMMAND ${CMAKE_RC_COMPILER} -O coff -I ${_res_src} -I ${_res_out}
            -I ${CMAKE_SOURCE_DIR}/tests/windows
            -i ${CMAKE_SOURCE_DIR}/tests/windows/test_payloads.rc -o ${_test_rc_object}
    DEPENDS ${CMAKE_SOURCE_DIR}/tests/windows/test_payloads.rc ${_res_src}/Dravonel.rc
            ${_res_src}/resource_ids.h ${_res_src}/Dravonel.exe.manifest ${_art_outputs}
            ${_installer_archive} ${_guide_archive} ${_damaged}
    COMMENT "Compiling the Windows tests' resources")
  set_source_files_properties(${_test_rc_object} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  add_custom_target(windows_tests_resources DEPENDS ${_test_rc_object})
  add_dependencies(windows_tests_resources dravonel_payloads)
  target_sources(windows_tests PRIVATE ${_test_rc_object})
  # An executable for the test that loads one with LoadLibrary. Its preferred
  # base differs from the test program's, so it can sit at that base.
  add_executable(image_imports_probe
    ${CMAKE_SOURCE_DIR}/tests/windows/probe/image_imports_probe.cpp
    ${CMAKE_SOURCE_DIR}/platform/image_imports_win.cpp)
  target_include_directories(image_imports_probe PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_options(image_imports_probe PRIVATE -Wl,--image-base=0x10000000 -Wl,--dynamicbase)
  set_target_properties(image_imports_probe PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/windows/probe)

  add_dependencies(windows_tests windows_tests_resources velta_sample image_imports_probe)
  target_compile_definitions(windows_tests PRIVATE
    DRAVONEL_ARCHIVE_PASSWORD="${DRAVONEL_ARCHIVE_PASSWORD}"
    DRAVONEL_SAMPLE_INSTALLER="${DRAVONEL_SAMPLE_INSTALLER}"
    DRAVONEL_IMAGE_IMPORTS_PROBE="${CMAKE_BINARY_DIR}/tests/windows/probe/image_imports_probe.exe")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL dravonel_add_test_resources)
