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
set(DRAVONEL_ARCHIVE_PASSWORD_FILE "" CACHE FILEPATH
  "File whose first line is the archive password (overrides DRAVONEL_ARCHIVE_PASSWORD)")
set(DRAVONEL_INSTALLER_NAME "VELTA.exe" CACHE STRING
  "File name the launcher extracts the installer as")
set(DRAVONEL_GUIDE_NAME "Pelorix_UserGuide.chm" CACHE STRING
  "File name the launcher extracts the user guide as")
set(DRAVONEL_RUNNING_NAME "" CACHE STRING
  "Process name whose presence makes Setup say the installer is already running (empty: the installer's name)")
set(DRAVONEL_SETTINGS "" CACHE FILEPATH
  "Settings file with the launcher's texts and artwork (empty: resources/settings/default.settings)")
find_program(DRAVONEL_CHMCMD chmcmd)

if(DRAVONEL_ARCHIVE_PASSWORD_FILE)
  if(NOT EXISTS ${DRAVONEL_ARCHIVE_PASSWORD_FILE})
    message(FATAL_ERROR "DRAVONEL_ARCHIVE_PASSWORD_FILE ${DRAVONEL_ARCHIVE_PASSWORD_FILE} does not exist")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${DRAVONEL_ARCHIVE_PASSWORD_FILE})
  file(STRINGS ${DRAVONEL_ARCHIVE_PASSWORD_FILE} _password LIMIT_COUNT 1)
  string(STRIP "${_password}" _password)
  set(DRAVONEL_ARCHIVE_PASSWORD ${_password})
endif()
if(NOT DRAVONEL_ARCHIVE_PASSWORD MATCHES "^[A-Za-z0-9]+$")
  message(FATAL_ERROR "the archive password must be letters and digits")
endif()
if(NOT DRAVONEL_RUNNING_NAME)
  set(DRAVONEL_RUNNING_NAME ${DRAVONEL_INSTALLER_NAME})
endif()
foreach(_name DRAVONEL_INSTALLER_NAME DRAVONEL_GUIDE_NAME DRAVONEL_RUNNING_NAME)
  if(NOT ${_name} MATCHES "^[A-Za-z0-9_.-][A-Za-z0-9_. -]*$")
    message(FATAL_ERROR "${_name} must be a plain file name (letters, digits, . _ - and blanks): '${${_name}}'")
  endif()
endforeach()

set(_res_src ${CMAKE_SOURCE_DIR}/resources)
set(_res_out ${CMAKE_BINARY_DIR}/resources)
file(MAKE_DIRECTORY ${_res_out})

# --- Product texts -----------------------------------------------------------
# The settings files become dravonel_texts.h (string macros for Dravonel.rc)
# and the artwork directory; an error in them stops the configure.
set(_default_settings ${_res_src}/settings/default.settings)
set(_texts_header ${_res_out}/dravonel_texts.h)
set(_settings_cmake ${_res_out}/settings.cmake)
set(_settings_args ${_default_settings})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${_default_settings} ${_res_src}/settings/make_texts.py)
if(DRAVONEL_SETTINGS)
  get_filename_component(_vendor_settings "${DRAVONEL_SETTINGS}" ABSOLUTE)
  list(APPEND _settings_args ${_vendor_settings})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_vendor_settings})
endif()
execute_process(
  COMMAND ${DRAVONEL_PYTHON} ${_res_src}/settings/make_texts.py ${_settings_args}
          --header ${_texts_header} --cmake ${_settings_cmake}
  RESULT_VARIABLE _settings_status ERROR_VARIABLE _settings_error)
if(NOT _settings_status EQUAL 0)
  message(FATAL_ERROR "${_settings_error}")
endif()
include(${_settings_cmake})

# The archives are packed again when the password changes.
set(_password_stamp ${_res_out}/password.stamp)
set(_password_old "")
if(EXISTS ${_password_stamp})
  file(READ ${_password_stamp} _password_old)
endif()
if(NOT _password_old STREQUAL DRAVONEL_ARCHIVE_PASSWORD)
  file(WRITE ${_password_stamp} "${DRAVONEL_ARCHIVE_PASSWORD}")
endif()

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
set(_art_commands COMMAND ${DRAVONEL_PYTHON} ${_res_src}/artwork/generate.py ${_res_out})
set(_art_depends ${_res_src}/artwork/generate.py)
if(DRAVONEL_ARTWORK_DIR)
  # A vendor's bitmaps replace the generated ones, once checked against them.
  file(GLOB _vendor_art CONFIGURE_DEPENDS ${DRAVONEL_ARTWORK_DIR}/*)
  list(APPEND _art_commands
    COMMAND ${DRAVONEL_PYTHON} ${_res_src}/artwork/apply_artwork.py ${DRAVONEL_ARTWORK_DIR} ${_res_out})
  list(APPEND _art_depends ${_res_src}/artwork/apply_artwork.py ${_vendor_art})
endif()
add_custom_command(OUTPUT ${_art_outputs}
  ${_art_commands}
  DEPENDS ${_art_depends}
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
  DEPENDS ${_installer_dep} ${QVT_HOST_TOOL} ${_password_stamp}
  COMMENT "Packing the installer archive")
add_custom_command(OUTPUT ${_guide_archive}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${_guide_archive}
  COMMAND ${QVT_HOST_TOOL} add ${_guide_archive} ${_guide}
          --name IDR_CHM_VELTA --password ${DRAVONEL_ARCHIVE_PASSWORD}
  DEPENDS ${_guide} ${QVT_HOST_TOOL} ${_password_stamp}
  COMMENT "Packing the user-guide archive")

# --- Resource script ---------------------------------------------------------
set(_rc_object ${_res_out}/Dravonel_rc.o)
add_custom_command(OUTPUT ${_rc_object}
  COMMAND ${CMAKE_RC_COMPILER} -O coff -I ${_res_src} -I ${_res_out}
          -i ${_res_src}/Dravonel.rc -o ${_rc_object}
  DEPENDS ${_res_src}/Dravonel.rc ${_res_src}/resource_ids.h ${_res_src}/Dravonel.exe.manifest
          ${_texts_header} ${_art_outputs} ${_installer_archive} ${_guide_archive}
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
    DRAVONEL_ARCHIVE_PASSWORD="${DRAVONEL_ARCHIVE_PASSWORD}"
    DRAVONEL_INSTALLER_NAME="${DRAVONEL_INSTALLER_NAME}"
    DRAVONEL_GUIDE_NAME="${DRAVONEL_GUIDE_NAME}"
    DRAVONEL_RUNNING_NAME="${DRAVONEL_RUNNING_NAME}")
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
            ${_texts_header} ${_res_src}/resource_ids.h ${_res_src}/Dravonel.exe.manifest ${_art_outputs}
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
