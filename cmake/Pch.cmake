# The standard headers nearly every file includes, in both precompiled headers below.
set(TARVOLEN_PCH_STD
  <algorithm> <atomic> <chrono> <cstdint> <expected> <functional> <map> <memory> <mutex> <optional>
  <span> <string> <string_view> <unordered_map> <utility> <variant> <vector>)

# One precompiled header shared by the kernel's and the core's libraries and tests: Asio, Boost.JSON and the
# standard headers nearly every file includes.
add_library(tv_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
target_compile_options(tv_pch PRIVATE ${TARVOLEN_WARNINGS})
target_link_libraries(tv_pch PUBLIC Boost::headers Threads::Threads)
target_precompile_headers(tv_pch PRIVATE ${TARVOLEN_PCH_STD}
  <boost/asio.hpp> <boost/asio/experimental/awaitable_operators.hpp> <boost/json.hpp>)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Without it clang stamps the header's build time into it, and ccache misses every file that uses it.
  target_compile_options(tv_pch PRIVATE -Xclang -fno-pch-timestamp)
endif()

# The application's modules and their tests share one more: Qt Core, QCoro's task and Boost.JSON. It is
# position-independent, as Qt asks of code that links it; the app's test programs compile with -fPIC to reuse it.
if(TARVOLEN_BUILD_APP)
  add_library(tv_qt_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_compile_options(tv_qt_pch PRIVATE ${TARVOLEN_WARNINGS})
  target_link_libraries(tv_qt_pch PUBLIC Boost::headers Threads::Threads Qt6::Core QCoro6::Core)
  set_target_properties(tv_qt_pch PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_precompile_headers(tv_qt_pch PRIVATE ${TARVOLEN_PCH_STD}
    <boost/json.hpp>
    <QByteArray> <QDateTime> <QDebug> <QDir> <QFile> <QHash> <QList> <QMap> <QObject> <QPointer> <QString>
    <QStringList> <QTimer> <QVariant> <QCoro/QCoroTask>)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(tv_qt_pch PRIVATE -Xclang -fno-pch-timestamp)
  endif()
endif()

# The test programs' own two: the same headers plus GoogleTest, which nearly every test file includes, compiled
# without the fuzzer's coverage (TARVOLEN_TEST_FLAGS), as the tests themselves are.
if(TARVOLEN_BUILD_TESTS)
  add_library(tv_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_compile_options(tv_test_pch PRIVATE ${TARVOLEN_WARNINGS} ${TARVOLEN_TEST_FLAGS})
  target_link_libraries(tv_test_pch PUBLIC Boost::headers Threads::Threads GTest::gtest)
  target_precompile_headers(tv_test_pch PRIVATE ${TARVOLEN_PCH_STD}
    <boost/asio.hpp> <boost/asio/experimental/awaitable_operators.hpp> <boost/json.hpp> <gtest/gtest.h>)
  if(TARVOLEN_BUILD_APP)
    add_library(tv_qt_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
    target_compile_options(tv_qt_test_pch PRIVATE ${TARVOLEN_WARNINGS} ${TARVOLEN_TEST_FLAGS})
    target_link_libraries(tv_qt_test_pch PUBLIC Boost::headers Threads::Threads Qt6::Core QCoro6::Core GTest::gtest)
    set_target_properties(tv_qt_test_pch PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_precompile_headers(tv_qt_test_pch PRIVATE ${TARVOLEN_PCH_STD}
      <boost/json.hpp>
      <QByteArray> <QDateTime> <QDebug> <QDir> <QFile> <QHash> <QList> <QMap> <QObject> <QPointer> <QString>
      <QStringList> <QTimer> <QVariant> <QCoro/QCoroTask>
      <QCoreApplication> <QElapsedTimer> <QTemporaryDir> <gtest/gtest.h>)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(tv_test_pch PRIVATE -Xclang -fno-pch-timestamp)
    if(TARGET tv_qt_test_pch)
      target_compile_options(tv_qt_test_pch PRIVATE -Xclang -fno-pch-timestamp)
    endif()
  endif()
endif()
