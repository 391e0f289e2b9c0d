# CMake options shared by scripts/test.sh and scripts/fuzz.sh (sourced).

# Unity builds: the kernel's files share Asio's coroutine machinery, which each file would otherwise instantiate
# and compile again.
unity_flags=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8)

# The programs as they ship (scripts/run.sh, and test.sh's TARVOLEN_PLAIN build with the benchmarks): -O2 without
# debug information, which nearly doubled the compile time of the heavier files.
plain_flags=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG")

# The sanitizer build. Benchmarks stay out of it (their figures come from the plain build, TARVOLEN_PLAIN=1, which
# also keeps them compiling): on two cores they cost minutes of the CI budget and test nothing.
# clang with AddressSanitizer and UndefinedBehaviorSanitizer; every library carries the fuzzer's coverage and the
# fuzz targets link libFuzzer. -O0 with line tables: the instrumented build at -O1 took twice as long to compile,
# and the tests wait on sockets and processes far more than on their own code.
sanitizer_flags=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  -DTARVOLEN_SANITIZE=address,undefined -DTARVOLEN_FUZZ=ON -DTARVOLEN_BUILD_BENCH=OFF -DTARVOLEN_QML_CACHEGEN=OFF
  -DTARVOLEN_TEST_GROUPS=ON
  "${unity_flags[@]}"
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG"
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG")
