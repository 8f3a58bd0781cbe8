# The Qt-free cores and their GoogleTest suites, nothing else: what a Windows
# build can be checked with on a machine without Qt for Windows (make
# test-windows cross-builds it with cmake/mingw-w64.cmake and runs it under Wine).
#
# Each module's CMakeLists.txt, in src/ and in tests/, declares its Qt-free
# targets first and returns before its Qt part in this mode, so the cores keep
# one definition for both builds. A Qt-free module joins with one line here.
set(ORVANTA_CORE_MODULES
    protocol # messages, checksums, the receive buffer (zlib)
    metrics  # counters and their text format, throttled log lines
    common   # the ini rules
    net      # send queues, the Asio loop, listener, streams, HTTP server and client
    server   # the relay engine and its loop, fragments, server settings, the directory registration
    viewer   # address rules, frame rates
)

if(MINGW)
    # Programs that run without the compiler's DLLs beside them, under Wine or
    # copied to any Windows machine.
    set(ZLIB_USE_STATIC_LIBS ON)
    add_link_options(-static)
    # Windows 10 and later: the API level the network layer will need too.
    add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
endif()
find_package(ZLIB REQUIRED)

# Asio and Beast are header-only and the same for every platform, so Debian's
# headers serve the Windows build too; but /usr/include itself must stay out of
# the target's search path (Linux's own headers would come along), so the
# target sees a folder that holds nothing but a link to Boost's.
if(MINGW)
    set(ORVANTA_BOOST_HEADERS /usr/include/boost CACHE PATH "Boost's headers (header-only use)")
    if(NOT EXISTS ${ORVANTA_BOOST_HEADERS}/version.hpp)
        message(FATAL_ERROR "No Boost headers in ${ORVANTA_BOOST_HEADERS} (Debian: libboost1.81-dev)")
    endif()
    set(boost_only ${CMAKE_BINARY_DIR}/boost-include)
    file(MAKE_DIRECTORY ${boost_only})
    file(CREATE_LINK ${ORVANTA_BOOST_HEADERS} ${boost_only}/boost SYMBOLIC)
    add_library(Boost::headers INTERFACE IMPORTED)
    target_include_directories(Boost::headers SYSTEM INTERFACE ${boost_only})
    # Asio on Windows: Winsock and its extensions (AcceptEx, ConnectEx).
    target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
else()
    find_package(Boost 1.81 REQUIRED)
endif()

foreach(module IN LISTS ORVANTA_CORE_MODULES)
    add_subdirectory(src/${module})
endforeach()

# The relay program, once it builds without Qt: where it is, for make
# test-windows (which runs the Linux end-to-end label windows-relay against
# it), and its zip (make package-windows).
if(TARGET OrvantaS)
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/relay-exe.txt CONTENT "$<TARGET_FILE:OrvantaS>")
    if(MINGW)
        include(${PROJECT_SOURCE_DIR}/packaging/windows/Package.cmake)
    endif()
else()
    file(REMOVE ${CMAKE_BINARY_DIR}/relay-exe.txt)
endif()

if(ORVANTA_TESTS)
    enable_testing()
    if(CMAKE_CROSSCOMPILING)
        # GoogleTest built from source with the same compiler (Debian's googletest package).
        set(ORVANTA_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's source tree")
        set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
        set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
        add_subdirectory(${ORVANTA_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    else()
        find_package(GTest REQUIRED)
    endif()
    add_subdirectory(tests)
endif()
