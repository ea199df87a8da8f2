# Third-party libraries shared by many modules. A module that needs a library
# only it uses finds that library in its own CMakeLists.txt.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# Debian 12 ships Boost 1.81 beside its default 1.74; only 1.81 has what the
# runtime needs (awaitable operators with cancellation, basic_parser fixes).
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS json)
find_package(OpenSSL 3.0 REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)

if(ORV_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(ORV_BUILD_BENCHMARKS)
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    set(ORV_BUILD_BENCHMARKS OFF)
  endif()
endif()
