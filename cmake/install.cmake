# What `cmake --install` puts under the prefix: the qvt tool, libqvt (static,
# and shared on Linux), the public header as <qvt/qvt.h>, and for other builds
# a CMake package (find_package(qvt CONFIG) -> qvt::qvt, qvt::qvt_static) and
# a pkg-config file.
include(CMakePackageConfigHelpers)

set(QVT_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/qvt CACHE STRING
  "Where the CMake package files go, relative to the prefix")

if(TARGET qvt_cli)
  install(TARGETS qvt_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${CMAKE_SOURCE_DIR}/archive/qvt.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qvt)

set(_qvt_libraries qvt_static)
if(TARGET qvt_shared)
  list(APPEND _qvt_libraries qvt_shared)
  set_target_properties(qvt_shared PROPERTIES EXPORT_NAME qvt)
  set_target_properties(qvt_static PROPERTIES EXPORT_NAME qvt_static)
else()
  set_target_properties(qvt_static PROPERTIES EXPORT_NAME qvt)
endif()
if(NOT WIN32)
  # The static library is C++ inside: a C program that links it needs the C++
  # runtime, which a C-only project's link line does not bring.
  target_link_libraries(qvt_static INTERFACE $<INSTALL_INTERFACE:stdc++> $<INSTALL_INTERFACE:m>)
endif()
foreach(_lib IN LISTS _qvt_libraries)
  target_include_directories(${_lib} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()
install(TARGETS ${_qvt_libraries} EXPORT qvtTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT qvtTargets NAMESPACE qvt:: DESTINATION ${QVT_INSTALL_CMAKEDIR})

configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/qvtConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/qvtConfig.cmake
  INSTALL_DESTINATION ${QVT_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/qvtConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/qvtConfig.cmake ${CMAKE_BINARY_DIR}/package/qvtConfigVersion.cmake
  DESTINATION ${QVT_INSTALL_CMAKEDIR})

# qvt.pc finds the prefix from its own place, so `cmake --install --prefix`
# anywhere gives a working file.
set(_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH QVT_PC_TO_PREFIX /prefix/${_pc_dir} /prefix)
string(REGEX REPLACE "/$" "" QVT_PC_TO_PREFIX "${QVT_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/qvt.pc.in ${CMAKE_BINARY_DIR}/package/qvt.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/qvt.pc DESTINATION ${_pc_dir})
