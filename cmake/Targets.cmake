# Helpers that keep each module's CMakeLists.txt to a line or two.

# tarvolen_library(<name> [DIR <dir>] [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
# A static library of the project's own code; sources default to every *.cpp in DIR (or the current directory).
# KINDS: the module registers kinds from static objects nothing else references; every target that links it gets
# the whole archive (through ${name}, an interface over ${name}_archive), so the linker drops no registration.
function(tarvolen_library name)
  cmake_parse_arguments(A "NO_PCH;KINDS" "DIR" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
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
  set(lib ${name})
  if(A_KINDS)
    set(lib ${name}_archive)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
  endif()
  add_library(${lib} STATIC ${A_SOURCES})
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${lib} PRIVATE ${TARVOLEN_WARNINGS})
  target_link_libraries(${lib} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  if(TARGET tv_pch AND NOT A_NO_PCH)
    target_precompile_headers(${lib} REUSE_FROM tv_pch)
  endif()
endfunction()

# tarvolen_test(<name> [ALONE] SOURCES ... DEPS ...): one GoogleTest executable, registered with ctest. ALONE: never
# part of a grouped program (the suite tests what happens when a kind is not linked in).
function(tarvolen_test name)
  cmake_parse_arguments(A "NO_PCH;ALONE" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(TARVOLEN_TEST_GROUPS AND NOT A_NO_PCH AND NOT A_ALONE)
    _tarvolen_test_group(group ${name} ${A_SOURCES})
    if(group)
      _tarvolen_join_test_group(${group} ${name} SOURCES ${A_SOURCES} DEPS ${A_DEPS} LABELS ${A_LABELS})
      return()
    endif()
  endif()
  add_executable(${name} ${A_SOURCES})
  # Read by usage requirements that only test programs get (korvel/component/resolver).
  set_target_properties(${name} PROPERTIES TARVOLEN_TEST ON)
  target_compile_options(${name} PRIVATE ${TARVOLEN_WARNINGS} ${TARVOLEN_TEST_FLAGS})
  # Where the tests find the checkout's fixtures and peers.
  target_compile_definitions(${name} PRIVATE TARVOLEN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  if(NOT A_NO_PCH)
    target_precompile_headers(${name} REUSE_FROM tv_test_pch)
  endif()
  # Run from the build root: with CCACHE_BASEDIR set, __FILE__ is relative to it.
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS "${A_LABELS}")
endfunction()

# Grouped test programs (TARVOLEN_TEST_GROUPS, the sanitizer build's): the kernel's suites of one area, e.g.
# tests/korvel/listener, compile into one program, tv_tests_korvel_listener. Each suite keeps its ctest entry, which
# runs that program on the suite's own files (--tv_files, tests/support/group_main.cpp). One program compiles the
# Asio, coroutine and GoogleTest templates the suites share once per unity file instead of once per suite, and links
# once. Suites whose CMakeLists.txt names their target again (own definitions, sources, dependencies), that
# install a global test environment, that bring their own main or that say ALONE stay programs of their own.
# Sets <out> to the group of test <name> with <sources>, or to "" when it stays apart.
function(_tarvolen_test_group out name)
  set(${out} "" PARENT_SCOPE)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT rel MATCHES "^korvel/([a-z_]+)")
    return()
  endif()
  set(group korvel_${CMAKE_MATCH_1})
  file(READ ${CMAKE_CURRENT_LIST_FILE} list_text)
  # Properties of the ctest entry stay with the entry.
  string(REGEX REPLACE "set_tests_properties\\([^)]*\\)|set_property\\(TEST [^)]*\\)" "" list_text "${list_text}")
  string(REGEX MATCHALL "[A-Za-z0-9_]*${name}[A-Za-z0-9_]*" uses "${list_text}")
  list(FILTER uses INCLUDE REGEX "^${name}$")
  list(LENGTH uses n)
  if(n GREATER 1)
    return()
  endif()
  foreach(src ${ARGN})
    get_filename_component(abs ${src} ABSOLUTE)
    file(READ ${abs} text)
    if(text MATCHES "AddGlobalTestEnvironment|int main\\(")
      return()
    endif()
  endforeach()
  set(${out} ${group} PARENT_SCOPE)
endfunction()

function(_tarvolen_join_test_group group name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  set(files)
  foreach(src ${A_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    list(APPEND files ${rel})
    set_property(GLOBAL APPEND PROPERTY TARVOLEN_TEST_GROUP_${group}_SOURCES ${abs})
    # A file kept out of its suite's unity files stays out of the group's (source properties are per directory).
    get_source_file_property(apart ${src} SKIP_UNITY_BUILD_INCLUSION)
    if(apart)
      set_property(GLOBAL APPEND PROPERTY TARVOLEN_TEST_GROUP_${group}_APART ${abs})
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY TARVOLEN_TEST_GROUP_${group}_FILES ${files})
  set_property(GLOBAL APPEND PROPERTY TARVOLEN_TEST_GROUP_${group}_DEPS ${A_DEPS})
  # The group's program is made in another directory, which must see the packages this suite found.
  get_property(found_here DIRECTORY PROPERTY IMPORTED_TARGETS)
  foreach(dep ${A_DEPS})
    if(dep IN_LIST found_here)
      set_target_properties(${dep} PROPERTIES IMPORTED_GLOBAL TRUE)
    endif()
  endforeach()
  get_property(groups GLOBAL PROPERTY TARVOLEN_TEST_GROUPS_MADE)
  if(NOT group IN_LIST groups)
    set_property(GLOBAL APPEND PROPERTY TARVOLEN_TEST_GROUPS_MADE ${group})
  endif()
  string(REPLACE ";" "," files "${files}")
  add_test(NAME ${name} COMMAND tv_tests_${group} --tv_files=${files} WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS "${A_LABELS}")
endfunction()

# Makes the grouped test programs; called once every test directory has been read.
function(tarvolen_make_test_groups)
  get_property(groups GLOBAL PROPERTY TARVOLEN_TEST_GROUPS_MADE)
  foreach(group ${groups})
    get_property(sources GLOBAL PROPERTY TARVOLEN_TEST_GROUP_${group}_SOURCES)
    get_property(deps GLOBAL PROPERTY TARVOLEN_TEST_GROUP_${group}_DEPS)
    list(REMOVE_DUPLICATES sources)
    list(REMOVE_DUPLICATES deps)
    set(target tv_tests_${group})
    add_executable(${target} ${sources} ${PROJECT_SOURCE_DIR}/tests/support/group_main.cpp)
    set_target_properties(${target} PROPERTIES TARVOLEN_TEST ON UNITY_BUILD_BATCH_SIZE ${TARVOLEN_TEST_GROUP_BATCH})
    get_property(apart GLOBAL PROPERTY TARVOLEN_TEST_GROUP_${group}_APART)
    set_source_files_properties(${PROJECT_SOURCE_DIR}/tests/support/group_main.cpp ${apart} TARGET_DIRECTORY ${target}
                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    target_compile_options(${target} PRIVATE ${TARVOLEN_WARNINGS} ${TARVOLEN_TEST_FLAGS})
    target_compile_definitions(${target} PRIVATE TARVOLEN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    target_link_libraries(${target} PRIVATE ${deps} GTest::gmock GTest::gtest)
    target_precompile_headers(${target} REUSE_FROM tv_test_pch)
    # Every test of the program belongs to one suite's entry.
    get_property(files GLOBAL PROPERTY TARVOLEN_TEST_GROUP_${group}_FILES)
    list(REMOVE_DUPLICATES files)
    string(REPLACE ";" "," files "${files}")
    add_test(NAME ${target}_every_test_claimed COMMAND ${target} --tv_every_file=${files}
             WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  endforeach()
endfunction()

# Sets <out> to TRUE when one of <targets> links Qt, directly or through the project's libraries.
function(_tarvolen_links_qt out)
  set(queue ${ARGN})
  set(seen)
  while(queue)
    list(POP_FRONT queue t)
    if(t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    if(t MATCHES "^Qt6::")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    if(TARGET ${t})
      get_target_property(imported ${t} IMPORTED)
      get_target_property(type ${t} TYPE)
      if(NOT imported AND NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(libs ${t} LINK_LIBRARIES)
        if(libs)
          list(APPEND queue ${libs})
        endif()
      endif()
      get_target_property(ilibs ${t} INTERFACE_LINK_LIBRARIES)
      if(ilibs)
        list(APPEND queue ${ilibs})
      endif()
    endif()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# tarvolen_bench(<name> [NO_PCH] SOURCES ... DEPS ...)
function(tarvolen_bench name)
  cmake_parse_arguments(A "NO_PCH" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  # One or two files each, and some replace the global allocator, which must stay a translation unit of its own.
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  target_compile_options(${name} PRIVATE ${TARVOLEN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  if(NOT A_NO_PCH)
    tarvolen_reuse_library_pch(${name})
  endif()
endfunction()

# An executable outside the libraries and tests (a benchmark, a fuzz target) reuses the libraries' precompiled
# header, or Qt's, position-independent, when it links the application's code. Call it after its links are set.
function(tarvolen_reuse_library_pch name)
  get_target_property(libs ${name} LINK_LIBRARIES)
  _tarvolen_links_qt(qt ${libs})
  if(qt)
    target_compile_options(${name} PRIVATE -fPIC)
    if(TARGET tv_qt_cov_pch)
      target_precompile_headers(${name} REUSE_FROM tv_qt_cov_pch)
    else()
      target_precompile_headers(${name} REUSE_FROM tv_qt_pch)
    endif()
  else()
    # Asio comes with the header and is compiled apart (tv_asio).
    target_precompile_headers(${name} REUSE_FROM tv_pch)
    target_link_libraries(${name} PRIVATE tv_asio)
  endif()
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
  target_compile_options(${name} PRIVATE ${TARVOLEN_APP_FLAGS})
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
  # -fPIC rather than an executable's -fPIE: the precompiled header is position-independent, as Qt asks.
  target_compile_options(${name} PRIVATE -fPIC)
  target_precompile_headers(${name} REUSE_FROM tv_qt_test_pch)
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  # The application's public-IP check asks nobody in tests unless a test names local stand-ins (kept apart from
  # ENVIRONMENT, which the tests' own files set again).
  set_property(TEST ${name} PROPERTY ENVIRONMENT_MODIFICATION "TARVOLEN_IP_LOOKUP_ORIGINS=set:"
               "TARVOLEN_DOH_RESOLVERS=set:" "TARVOLEN_REMOTE_CONFIG_URL=set:")
endfunction()

# A screen module: app/screens/<name>/CMakeLists.txt holds the one line
#   tarvolen_add_screen(<name> PAGE <page key> [QML_FILES ...] [SOURCES ...] [DEPS ...])
# which makes the QML module Tarvolen.Screens.<Name> (target app_screen_<name>, its QML files by default every
# *.qml beside it) and registers its <Name>Page.qml with the router under the page key (a PageLabel name).
# TEST makes the module alone, outside the application's page table (a test registers it itself).
function(tarvolen_add_screen name)
  cmake_parse_arguments(A "TEST" "PAGE" "QML_FILES;SOURCES;DEPS" ${ARGN})
  find_package(Qt6 6.4 REQUIRED COMPONENTS Qml Quick QuickControls2)
  string(SUBSTRING ${name} 0 1 head)
  string(TOUPPER ${head} head)
  string(SUBSTRING ${name} 1 -1 rest)
  set(Name "${head}${rest}")
  if(NOT A_QML_FILES)
    file(GLOB A_QML_FILES RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.qml)
  endif()
  set(target app_screen_${name})
  if(NOT A_SOURCES)
    # A screen of QML alone: the library still needs a source of its own (an empty one is an interface library).
    set(A_SOURCES ${CMAKE_CURRENT_BINARY_DIR}/${target}_module.cpp)
    file(CONFIGURE OUTPUT ${A_SOURCES} CONTENT "// The screen has no C++ of its own.\n")
  endif()
  tarvolen_app_library(${target} SOURCES ${A_SOURCES} DEPS app_state_qml app_ui_kit Qt6::Qml Qt6::Quick ${A_DEPS})
  qt_add_qml_module(${target} ${TARVOLEN_QML_MODULE_OPTIONS} URI Tarvolen.Screens.${Name} VERSION 1.0
    RESOURCE_PREFIX /qt/qml QML_FILES ${A_QML_FILES})
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  if(A_TEST)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY TARVOLEN_SCREEN_PAGES
               "${A_PAGE}|qrc:/qt/qml/Tarvolen/Screens/${Name}/${Name}Page.qml|Tarvolen_Screens_${Name}Plugin")
  set_property(GLOBAL APPEND PROPERTY TARVOLEN_SCREEN_TARGETS ${target}plugin)
endfunction()

# tarvolen_register_page(<page key> <page URL> <plugin class> <plugin target>): a page of a module made outside
# app/screens (a shared editor's own page) in the router's table, as tarvolen_add_screen registers a screen's.
function(tarvolen_register_page key url plugin target)
  set_property(GLOBAL APPEND PROPERTY TARVOLEN_SCREEN_PAGES "${key}|${url}|${plugin}")
  set_property(GLOBAL APPEND PROPERTY TARVOLEN_SCREEN_TARGETS ${target})
endfunction()
