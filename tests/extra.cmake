# Tests that drive the qvt tool: the CLI walk-through and the damage suite.
# Native builds only (they run the tool directly and use bash and python3).
if(NOT WIN32)
  find_program(QVT_BASH bash)
  find_package(Python3 COMPONENTS Interpreter QUIET)
  if(NOT QVT_BASH OR NOT Python3_Interpreter_FOUND)
    message(FATAL_ERROR "the CLI and damage tests need bash and python3")
  endif()
  if(QVT_BASH)
    add_test(NAME cli_test COMMAND ${QVT_BASH} ${CMAKE_CURRENT_SOURCE_DIR}/cli/cli_test.sh $<TARGET_FILE:qvt_cli>)
    # A failing disk for the tool, preloaded where a test asks for it. The
    # tool itself may be linked statically, where nothing can be preloaded:
    # the same objects linked against the shared C library take the preload.
    add_library(qvt_fail_sync MODULE ${CMAKE_CURRENT_SOURCE_DIR}/cli/fail_sync.cpp)
    add_executable(qvt_cli_preloadable $<TARGET_OBJECTS:qvt_cli_objects>)
    target_link_libraries(qvt_cli_preloadable PRIVATE qvt_static)
    set_tests_properties(cli_test PROPERTIES ENVIRONMENT
      "QVT_FAIL_SYNC=$<TARGET_FILE:qvt_fail_sync>;QVT_FAIL_SYNC_TOOL=$<TARGET_FILE:qvt_cli_preloadable>")
  endif()
  if(Python3_Interpreter_FOUND)
    # Under the sanitizers every run is several times slower: a sparser sample of the same cases.
    if(QVT_SANITIZE)
      set(QVT_DAMAGE_ARGS --quick)
    endif()
    add_test(NAME damage_test
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/damage/damage_suite.py $<TARGET_FILE:qvt_cli>
              ${QVT_DAMAGE_ARGS})
    set_tests_properties(damage_test PROPERTIES TIMEOUT 1200)
  endif()
endif()

# The installed package as other projects use it, and the shared library's
# exports. Not in the sanitizer build: programs built against it would need the
# sanitizer runtime too.
if(NOT WIN32 AND NOT QVT_SANITIZE AND TARGET qvt_shared)
  add_test(NAME libqvt_exports
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/install/exports_test.sh $<TARGET_FILE:qvt_shared>
            ${CMAKE_SOURCE_DIR}/archive/qvt.h)
  # The checker must see a difference: the same library against a shorter list.
  add_test(NAME libqvt_exports_check_rejects_extra
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/install/exports_test.sh $<TARGET_FILE:qvt_shared>
            ${CMAKE_SOURCE_DIR}/archive/qvt.h QVT_AddFile QVT_ListFile)
  set_tests_properties(libqvt_exports_check_rejects_extra PROPERTIES WILL_FAIL TRUE)
  add_test(NAME install_test
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/install/install_test.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}
            ${CMAKE_C_COMPILER})
  set_tests_properties(install_test PROPERTIES TIMEOUT 300)
endif()
