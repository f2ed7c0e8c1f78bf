# Precompiled headers. Nearly every file parses nlohmann/json, Asio, Beast
# and Boost.Log; one precompiled header per build (and a second one with
# GoogleTest for the test programs) takes that parse out of each file. Every
# target reuses one of the two instead of making its own: all are compiled
# with the same options, and a definition a target adds (BRENVIK_...) is
# not used by these headers.
#
# With ccache, precompiled headers are cached only with
# sloppiness=pch_defines,time_macros (set below for a ccache launcher) and,
# under clang, -fno-pch-timestamp.

# <utility> first: Boost 1.74's Asio uses std::exchange without including
# it, and g++ 12 in C++20 mode no longer pulls it in transitively.
set(BRENVIK_PCH_HEADERS
    <utility> <algorithm> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex>
    <optional> <string> <string_view> <vector>
    <nlohmann/json.hpp>
    <boost/asio.hpp> <boost/asio/ssl.hpp>
    <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/beast/ssl.hpp>
    <boost/log/trivial.hpp> <boost/log/core.hpp> <boost/log/expressions.hpp>
    <openssl/evp.h> <openssl/ssl.h> <openssl/x509.h>)

if(BRENVIK_PCH)
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        # No time stamp in the header: ccache can then reuse it (and what
        # was compiled with it) in another clone of the sources.
        add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
    endif()
    foreach(lang C CXX)
        if(CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "ccache" AND NOT CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "SLOPPINESS")
            set(CMAKE_${lang}_COMPILER_LAUNCHER
                ${CMAKE_COMMAND} -E env
                "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
                ${CMAKE_${lang}_COMPILER_LAUNCHER})
        endif()
    endforeach()
else()
    add_compile_options("SHELL:-include utility")
endif()

# brenvik_add_pch_host(<name> LIBS <targets...> [HEADERS <extra headers...>])
# A target that only makes the precompiled header of BRENVIK_PCH_HEADERS
# (and the extra ones) with the usage requirements of LIBS.
function(brenvik_add_pch_host name)
    cmake_parse_arguments(ARG "" "" "LIBS;HEADERS" ${ARGN})
    if(NOT BRENVIK_PCH)
        return()
    endif()
    set(source ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// The precompiled header's own object.\n")
    add_library(${name} OBJECT ${source})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    target_precompile_headers(${name} PRIVATE ${BRENVIK_PCH_HEADERS} ${ARG_HEADERS})
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        # A clang header names the files it was made from and needs them
        # later; ccache may hand over one made in another clone of the
        # sources, whose build folder is gone. The header carries their text.
        target_compile_options(${name} PRIVATE "SHELL:-Xclang -fmodules-embed-all-files")
    endif()
endfunction()

# brenvik_use_pch(<target> [TEST])
# Compiles the target with the shared precompiled header (TEST: the one with
# GoogleTest).
function(brenvik_use_pch target)
    cmake_parse_arguments(ARG "TEST" "" "" ${ARGN})
    if(NOT BRENVIK_PCH)
        return()
    endif()
    if(ARG_TEST)
        target_precompile_headers(${target} REUSE_FROM brenvik_test_pch)
    else()
        target_precompile_headers(${target} REUSE_FROM brenvik_pch)
    endif()
endfunction()
