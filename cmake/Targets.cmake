# Helpers that keep each module's CMakeLists.txt to a line or two.

# tarvolen_library(<name> [DIR <dir>] [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
# A static library of the project's own code; sources default to every *.cpp in DIR (or the current directory).
function(tarvolen_library name)
  cmake_parse_arguments(A "NO_PCH" "DIR" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT A_DIR)
    set(A_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${A_DIR}/*.cpp)
  endif()
  if(NOT A_SOURCES)
    # Header-only module.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${TARVOLEN_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  if(TARGET tv_pch AND NOT A_NO_PCH)
    target_precompile_headers(${name} REUSE_FROM tv_pch)
  endif()
endfunction()

# tarvolen_test(<name> SOURCES ... DEPS ...): one GoogleTest executable, registered with ctest.
function(tarvolen_test name)
  cmake_parse_arguments(A "NO_PCH" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${name} ${A_SOURCES})
  # Read by usage requirements that only test programs get (korvel/component/resolver).
  set_target_properties(${name} PROPERTIES TARVOLEN_TEST ON)
  target_compile_options(${name} PRIVATE ${TARVOLEN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  if(TARGET tv_pch AND NOT A_NO_PCH)
    target_precompile_headers(${name} REUSE_FROM tv_pch)
  endif()
  # Run from the build root: with CCACHE_BASEDIR set, __FILE__ is relative to it.
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS "${A_LABELS}")
endfunction()

# tarvolen_bench(<name> SOURCES ... DEPS ...)
function(tarvolen_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  # One or two files each, and some replace the global allocator, which must stay a translation unit of its own.
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  target_compile_options(${name} PRIVATE ${TARVOLEN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()

# Every directory below <root> that has a CMakeLists.txt is a module; they are found rather than listed so that
# adding one touches no shared file. Link order between them does not matter to CMake.
function(tarvolen_add_modules root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l ${lists})
    get_filename_component(d ${l} DIRECTORY)
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${d})
    add_subdirectory(${d} ${CMAKE_CURRENT_BINARY_DIR}/${rel})
  endforeach()
endfunction()

# The application's modules and tests: Qt with moc, and the Qt precompiled header instead of the kernel's (Qt
# wants -fPIC). tarvolen_app_library(<name> [SOURCES ...] [DEPS ...]) links Qt6::Core and QCoro6::Core.
function(tarvolen_app_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  endif()
  tarvolen_library(${name} NO_PCH SOURCES ${A_SOURCES} DEPS Qt6::Core QCoro6::Core ${A_DEPS})
  set_target_properties(${name} PROPERTIES AUTOMOC ON POSITION_INDEPENDENT_CODE ON)
  target_precompile_headers(${name} REUSE_FROM tv_qt_pch)
endfunction()

# tarvolen_app_test(<name> [SOURCES ...] [DEPS ...]): runs without a display (QT_QPA_PLATFORM=offscreen).
function(tarvolen_app_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  tarvolen_test(${name} NO_PCH SOURCES ${A_SOURCES} DEPS Qt6::Core QCoro6::Core ${A_DEPS})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  # -fPIC rather than an executable's -fPIE: the libraries' precompiled header is reused as it was built.
  target_compile_options(${name} PRIVATE -fPIC)
  target_precompile_headers(${name} REUSE_FROM tv_qt_pch)
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()
