# Compiler launcher, linker and sanitizers shared by every target.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Precompiled headers need these sloppiness settings to be cacheable. The include-file time checks stay on: without
  # them a header edited while a compile ran stored that compile's object under the header's old contents.
  set(_launcher ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros
      # Every file hashes the 200 MB precompiled header; the inode cache hashes it once per build, not per file.
      CCACHE_INODECACHE=true
      ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
endif()

find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_link_options(-fuse-ld=mold)
elseif(MOLD_PROGRAM AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_link_options(-fuse-ld=mold)
endif()
if(MOLD_PROGRAM)
  # mold leaves the static constructors where their objects put them, one or two per 64 KiB of code, and the
  # kernel maps a 64 KiB window around each page first run: a program with the kernel's libraries had 8 MB of
  # its 15 MB of code resident before main. Kept in their own sections, the constructors run from a few pages
  # (2.4 MB resident before main).
  add_link_options(-Wl,-z,keep-text-section-prefix)
endif()

if(TARVOLEN_SANITIZE)
  add_compile_options(-fsanitize=${TARVOLEN_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TARVOLEN_SANITIZE})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND TARVOLEN_SANITIZE MATCHES "undefined")
    # Clang 14 cannot emit the function sanitizer's data for coroutines ("Cannot represent a difference across
    # sections").
    add_compile_options(-fno-sanitize=function)
    # At -O0 the null, alignment and pointer-overflow checks cost a heavy file a quarter of its compile time
    # (52 s to 39 s); a null access still stops the program under ASan, as a SEGV with its stack.
    add_compile_options(-fno-sanitize=alignment,null,pointer-overflow)
  endif()
  if(TARVOLEN_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Asio's fences are invisible to TSan; g++ warns about each one.
    add_compile_options(-Wno-tsan)
  endif()
endif()

# Fuzz targets live in the sanitizer build: every library carries the fuzzer's coverage, and only the targets
# link libFuzzer's main (fuzz/CMakeLists.txt), so the tests of that build run on the same objects.
if(TARVOLEN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TARVOLEN_FUZZ needs clang (libFuzzer)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  # Comparison tracing cost a kernel file a seventh of its compile time; the harnesses keep it (fuzz/), the
  # libraries only with this option, for long fuzzing sessions.
  option(TARVOLEN_FUZZ_DEEP "Trace comparisons in every library and cover the application's code too" OFF)
  if(NOT TARVOLEN_FUZZ_DEEP)
    add_compile_options(-fno-sanitize-coverage=trace-cmp)
    # The application's libraries: a quarter of their compile time, and few fuzz targets reach them.
    set(TARVOLEN_APP_FLAGS -fno-sanitize=fuzzer-no-link)
  endif()
  # Test programs are not fuzzed: without the coverage their files compile about a seventh faster.
  set(TARVOLEN_TEST_FLAGS -fno-sanitize=fuzzer-no-link)
endif()
# Test programs without line tables in the sanitizer build: a fifth of a test file's compile time. Reports keep
# the lines of the kernel's and the application's frames, and the test's function names.
if(TARVOLEN_SANITIZE)
  list(APPEND TARVOLEN_TEST_FLAGS -g0)
endif()

# The QML compiler's C++ (some 120 files) costs a sanitizer build minutes and tests nothing of ours: there the
# engine compiles the QML files when it loads them instead. The shipped programs keep it.
option(TARVOLEN_QML_CACHEGEN "Compile QML ahead of time" ON)
if(NOT TARVOLEN_QML_CACHEGEN)
  set(TARVOLEN_QML_MODULE_OPTIONS NO_CACHEGEN)
endif()

# Every QML module is written to qml/<its URI as a path> in the build folder, where qmllint and the QML compiler
# find the modules it imports.
set(QT_QML_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/qml)

# A module's moc waits only for its own sources, not for every library it links to be built first: the latter
# serialised the application's build. Generated headers of dependencies are still ordered before compiles.
set(CMAKE_AUTOGEN_ORIGIN_DEPENDS OFF)

# Asio is compiled once (platform/third/asio.cpp) instead of in every file that includes it.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED BOOST_JSON_NO_LIB BOOST_URL_NO_LIB)

set(TARVOLEN_WARNINGS -Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 at -O2 takes Asio's coroutine frame allocator for a mismatched new/delete pair in any file that
  # makes an awaitable; a per-file pragma is lost or misplaced once unity batches regroup the files.
  list(APPEND TARVOLEN_WARNINGS -Wno-mismatched-new-delete)
endif()
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # In a unity file every source counts as a header: its own anonymous-namespace types would all warn.
  list(APPEND TARVOLEN_WARNINGS -Wno-subobject-linkage)
endif()

# Clang 14 in C++23 folds `if (std::is_constant_evaluated())` in a constexpr function to true, at run time too
# (libstdc++ 12 answers it with `if consteval`): every std::string and char_traits call then runs its compile-time
# branch. The in-place append of that branch reallocates and copies the whole string, so a body appended piece by
# piece grows in quadratic time (a 64 MiB HTTP/3 download took over half an hour). Without the feature macro
# libstdc++ asks __builtin_is_constant_evaluated(), which is right.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_if_consteval>)
endif()

# Clang before 16 cannot use libstdc++ 12's <expected> (the fuzz builds use Clang 14): give it a stand-in.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  include_directories(BEFORE SYSTEM ${PROJECT_SOURCE_DIR}/cmake/compat)
endif()
