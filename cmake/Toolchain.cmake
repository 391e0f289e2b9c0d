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

if(TARVOLEN_SANITIZE)
  add_compile_options(-fsanitize=${TARVOLEN_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TARVOLEN_SANITIZE})
  if(TARVOLEN_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Asio's fences are invisible to TSan; g++ warns about each one.
    add_compile_options(-Wno-tsan)
  endif()
endif()

# Asio is compiled once (platform/third/asio.cpp) instead of in every file that includes it.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED BOOST_JSON_NO_LIB BOOST_URL_NO_LIB)

set(TARVOLEN_WARNINGS -Wall -Wextra -Werror)

# Clang before 16 cannot use libstdc++ 12's <expected> (the fuzz builds use Clang 14): give it a stand-in.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  include_directories(BEFORE SYSTEM ${PROJECT_SOURCE_DIR}/cmake/compat)
endif()
