# Instrumented builds, each in its own build tree.
#   KORVEL_SANITIZE       AddressSanitizer + UndefinedBehaviorSanitizer over the engine and
#                         the tests (g++ or clang); any report stops the process.
#   KORVEL_BUILD_FUZZERS  the libFuzzer targets in fuzz/ (clang only); the engine gets
#                         fuzzer coverage and the same two sanitizers.
option(KORVEL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(KORVEL_BUILD_FUZZERS "Build the libFuzzer targets in fuzz/ (needs clang)" OFF)

if(KORVEL_BUILD_FUZZERS AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "KORVEL_BUILD_FUZZERS needs clang (libFuzzer); configure with CMAKE_CXX_COMPILER=clang++-19")
endif()

if(KORVEL_SANITIZE OR KORVEL_BUILD_FUZZERS)
  set(_korvel_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  # Line tables only: readable reports without the size of full debug information.
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:${_korvel_san};-g1>")
  add_link_options(${_korvel_san})
endif()
if(KORVEL_BUILD_FUZZERS)
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-fsanitize=fuzzer-no-link>")
endif()
