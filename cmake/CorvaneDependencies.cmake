# Imported targets for the Debian packages the code base links. tools/setup.sh installs them.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(pugixml REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)
add_library(Corvane::cryptopp ALIAS PkgConfig::CRYPTOPP)
# ICU's C API for Unicode's character properties (the same library Qt's core links).
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
add_library(Corvane::icu_uc ALIAS PkgConfig::ICU_UC)
find_package(GTest REQUIRED)
# Qt is linked only by the UI folders and the GUI hand-off of the platform layer.
find_package(Qt6 COMPONENTS Core Widgets QUIET)
# QtTest's targets pass the absolute source and build folders of every test (for QFINDTESTDATA,
# which our tests do not use); that would give each checkout its own compiler-cache keys.
if(Qt6_FOUND)
  find_package(Qt6 COMPONENTS Test QUIET)
  if(TARGET Qt6::Test)
    set_property(TARGET Qt6::Test PROPERTY INTERFACE_COMPILE_DEFINITIONS QT_TESTLIB_LIB)
  endif()
endif()
