# The standard headers nearly every file includes, in both precompiled headers below.
set(TARVOLEN_PCH_STD
  <algorithm> <atomic> <chrono> <cstdint> <expected> <functional> <map> <memory> <mutex> <optional>
  <span> <string> <string_view> <unordered_map> <utility> <variant> <vector>)

# The kernel's headers and the application's Qt set, each on top of the standard ones.
set(TARVOLEN_PCH_KERNEL ${TARVOLEN_PCH_STD}
  <boost/asio.hpp> <boost/asio/experimental/awaitable_operators.hpp> <boost/json.hpp>)
set(TARVOLEN_PCH_QT ${TARVOLEN_PCH_STD}
  <boost/json.hpp>
  <QByteArray> <QDateTime> <QDebug> <QDir> <QFile> <QHash> <QList> <QMap> <QObject> <QPointer> <QString>
  <QStringList> <QTimer> <QVariant> <QCoro/QCoroTask>
  # The application's records and state container: half of its files and tests include them, and parsing them
  # (their records' templates) took a test file 4 to 8 of its 17 seconds.
  <app/models/view_state.h> <app/models/settings.h> <app/models/profile.h> <app/models/core_data.h>
  <app/models/patch.h> <app/models/proxy_selection.h> <app/state/container/container.h>)

# _tarvolen_pch(<name> [PIC] [OPTIONS ...] LINK ... HEADERS ...): a library that only carries a precompiled header.
function(_tarvolen_pch name)
  cmake_parse_arguments(A "PIC" "" "OPTIONS;LINK;HEADERS" ${ARGN})
  add_library(${name} STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_compile_options(${name} PRIVATE ${TARVOLEN_WARNINGS} ${A_OPTIONS})
  target_link_libraries(${name} PUBLIC ${A_LINK})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(A_PIC)
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
  target_precompile_headers(${name} PRIVATE ${A_HEADERS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Without it clang stamps the header's build time into it, and ccache misses every file that uses it.
    target_compile_options(${name} PRIVATE -Xclang -fno-pch-timestamp)
  endif()
endfunction()

# One shared by the kernel's and the core's libraries; one for the application's Qt modules, position-independent,
# as Qt asks of code that links it.
_tarvolen_pch(tv_pch LINK Boost::headers Threads::Threads HEADERS ${TARVOLEN_PCH_KERNEL})
if(TARVOLEN_BUILD_APP)
  _tarvolen_pch(tv_qt_pch PIC OPTIONS ${TARVOLEN_APP_FLAGS} LINK Boost::headers Threads::Threads Qt6::Core QCoro6::Core HEADERS ${TARVOLEN_PCH_QT})
  # A header must carry the fuzzer's coverage flags of the files that use it: the fuzz targets that link the
  # application keep theirs while its libraries go without.
  if(TARVOLEN_APP_FLAGS)
    _tarvolen_pch(tv_qt_cov_pch PIC LINK Boost::headers Threads::Threads Qt6::Core QCoro6::Core HEADERS ${TARVOLEN_PCH_QT})
  endif()
endif()

# The test programs' own two: the same headers plus GoogleTest, which nearly every test file includes, compiled
# without the fuzzer's coverage (TARVOLEN_TEST_FLAGS), as the tests themselves are.
if(TARVOLEN_BUILD_TESTS)
  _tarvolen_pch(tv_test_pch OPTIONS ${TARVOLEN_TEST_FLAGS} LINK Boost::headers Threads::Threads GTest::gtest
    HEADERS ${TARVOLEN_PCH_KERNEL} <gtest/gtest.h>)
  if(TARVOLEN_BUILD_APP)
    _tarvolen_pch(tv_qt_test_pch PIC OPTIONS ${TARVOLEN_TEST_FLAGS}
      LINK Boost::headers Threads::Threads Qt6::Core QCoro6::Core GTest::gtest
      HEADERS ${TARVOLEN_PCH_QT} <QCoreApplication> <QElapsedTimer> <QTemporaryDir> <gtest/gtest.h>)
  endif()
endif()
