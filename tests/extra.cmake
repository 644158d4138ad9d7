# Tests that drive the qvt tool: the CLI walk-through and the damage suite.
# Native builds only (they run the tool directly and use bash and python3).
if(NOT WIN32 AND TARGET qvt_cli)
  find_program(QVT_BASH bash)
  find_package(Python3 COMPONENTS Interpreter QUIET)
  if(QVT_BASH)
    add_test(NAME cli_test COMMAND ${QVT_BASH} ${CMAKE_CURRENT_SOURCE_DIR}/cli/cli_test.sh $<TARGET_FILE:qvt_cli>)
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
