# Third-party libraries, all from Debian packages (see docs/install.md).
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS thread program_options filesystem date_time)
# No lock of Boost.Interprocess waits without bound: a lock that a killed
# process left held (the segments' allocator, the lock inside a named
# condition) throws after a second instead of stopping its taker for good.
# Every unit of client and server is built so: the locks' inline code must be
# the same everywhere.
add_compile_definitions(BOOST_INTERPROCESS_ENABLE_TIMEOUT_WHEN_LOCKING
                        BOOST_INTERPROCESS_TIMEOUT_WHEN_LOCKING_DURATION_MS=1000)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LOG4CPLUS REQUIRED IMPORTED_TARGET log4cplus)

if(TARV_BUILD_PYTHON)
  set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The interpreter the modules are built for")
  find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter Development.Module)
  find_package(Boost 1.74 REQUIRED COMPONENTS python${Python3_VERSION_MAJOR}${Python3_VERSION_MINOR})
endif()
if(TARV_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
