# Compile-time savers for our own targets: precompiled headers and unity batches.
#
# Precompiled headers: two shared headers, one for libraries and one for test programs, each compiled once by a
# small anchor target and reused by every library / test program (REUSE_FROM). They hold only outside headers
# that most translation units parse anyway (the standard library, Asio with coroutines, fmt, GoogleTest), never
# our own headers, so editing our code never rebuilds them. The anchors link the same imported targets as every
# library (fmt and spdlog bring FMT_SHARED / SPDLOG_* definitions that the headers test), so a reused header
# stays valid; GCC's -Winvalid-pch (added by CMake, an error under TERVIK_WERROR) says so loudly if it ever is not.
# The shared header comes before a file's first line, so a file cannot configure those libraries with its own
# #define before including them: such a macro belongs to the whole build (add_compile_definitions).
#
# Unity batches: the libraries and test programs of the folders in TERVIK_UNITY_FOLDERS compile their sources in
# batches of a few files. Most of a file's compile time goes to generating the Asio and standard-library template
# code it instantiates, which every file of a batch shares. Files of one batch share one translation unit, so no two
# files of one library or test program may define the same name at namespace scope, anonymous namespaces included
# (batches shift whenever a file is added, so the rule holds for the whole folder, not one batch). A file that
# cannot share leaves the batches by being named in TERVIK_UNITY_SKIP below (path from the top folder); a whole
# folder by leaving TERVIK_UNITY_FOLDERS. -DTERVIK_UNITY_BATCH=1000 puts a whole folder in one batch, which shows
# every clash at once; -DTERVIK_UNITY=OFF turns batches off.
#
# ccache keeps hitting with precompiled headers only when told to ignore the header's time stamps and the
# __DATE__/__TIME__ macros it cannot see through; the launcher passes that setting with each compile.
option(TERVIK_PCH "Compile the shared outside headers once (precompiled headers)" ON)
option(TERVIK_UNITY "Compile the folders of TERVIK_UNITY_FOLDERS in unity batches" ON)
set(TERVIK_UNITY_BATCH 8 CACHE STRING "Source files per unity batch")
set(TERVIK_UNITY_FOLDERS bench catalog client common control crypto engine hub intercept ipc json platform quic routing
    safety service supervision testing tunnel update)
# Files that define a helper under the same name as another file of their library or test program (or look a name
# up in a way a neighbour's namespace changes): each compiles on its own.
set(TERVIK_UNITY_SKIP
  bench/echo.cpp bench/route_run.cpp
  client/session_commands.cpp
  control/pem_and_url.cpp
  crypto/x25519.cpp
  engine/session_loop.cpp
  intercept/ipv4_udp.cpp intercept/nft/nft_tproxy_backend.cpp intercept/nft/nft_tproxy_datapath.cpp
  intercept/nft/tproxy_capture.cpp
  ipc/response.cpp
  service/run_service.cpp service/service_switches.cpp
  testing/fake_relay_ws.cpp
  tunnel/websocket_transport.cpp
  bench/route_run_test.cpp
  catalog/refresh_test.cpp
  client/pipe_client_test.cpp
  common/task_group_test.cpp common/toolkit_test.cpp
  hub/auto_session_end_to_end_test.cpp hub/path_interface_choice_test.cpp
  intercept/game_capture_test.cpp intercept/nft/nft_tproxy_backend_test.cpp intercept/nft/nft_tproxy_datapath_test.cpp
  intercept/windivert/capture_end_to_end_test.cpp intercept/windivert/flow_correlator_test.cpp
  intercept/windivert/windivert_datapath_test.cpp
  ipc/response_test.cpp
  service/manual_session_test.cpp service/routing_hub_capture_svc_test.cpp service/tervik_svc_test.cpp
  supervision/measurement_cycle_test.cpp supervision/measurement_round_test.cpp supervision/path_samples_test.cpp
  supervision/probe_send_test.cpp supervision/relay_switch_test.cpp supervision/session_supervisor_test.cpp)

if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER
      env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CCACHE_PROGRAM})
endif()

# GNU ld takes 15-20 s to link one sanitizer test program; lld links it in 4, and the build links ~70 programs.
option(TERVIK_LLD "Link with lld when it is installed" ON)
if(TERVIK_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld TERVIK_HAVE_LLD)
  if(TERVIK_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# CTest starts every test program once per test (~1,200 starts). A position-independent sanitizer build carries
# millions of relative relocations (the sanitizers' tables of globals and source locations), and applying them
# copies ~70 MB of pages at every start, most of a short test's time. The test build's programs are not
# position-independent, so those tables are mapped as they lie in the file.
if(TERVIK_SANITIZE)
  add_link_options(-no-pie)
endif()

set(TERVIK_PCH_LIB_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <deque> <expected> <filesystem> <functional>
  <map> <memory> <mutex> <optional> <span> <string> <string_view> <system_error> <thread> <unordered_map>
  <utility> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>
  <boost/asio/ip/udp.hpp> <boost/asio/post.hpp> <boost/asio/redirect_error.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <fmt/format.h>)
set(TERVIK_PCH_TEST_HEADERS ${TERVIK_PCH_LIB_HEADERS} <gtest/gtest.h>)

set(TERVIK_PCH_ANCHOR ${CMAKE_CURRENT_LIST_DIR}/pch_anchor.cpp)

# The anchors: one object each, only there to own the compiled headers.
function(tervik_pch_anchors)
  if(NOT TERVIK_PCH)
    return()
  endif()
  add_library(tervik_pch_lib OBJECT ${TERVIK_PCH_ANCHOR})
  target_compile_options(tervik_pch_lib PRIVATE ${TERVIK_WARNINGS} ${TERVIK_FUZZ_COVERAGE_FLAGS})
  target_link_libraries(tervik_pch_lib PUBLIC Boost::headers fmt::fmt spdlog::spdlog Threads::Threads)
  target_precompile_headers(tervik_pch_lib PRIVATE ${TERVIK_PCH_LIB_HEADERS})
  if(TERVIK_TESTS)
    add_library(tervik_pch_test OBJECT ${TERVIK_PCH_ANCHOR})
    target_compile_options(tervik_pch_test PRIVATE ${TERVIK_WARNINGS})
    target_link_libraries(tervik_pch_test PUBLIC Boost::headers fmt::fmt spdlog::spdlog Threads::Threads
                                                 GTest::gtest GTest::gmock)
    target_precompile_headers(tervik_pch_test PRIVATE ${TERVIK_PCH_TEST_HEADERS})
  endif()
endfunction()

# tervik_compile_time(<target> LIB|TEST)
function(tervik_compile_time target kind)
  if(TERVIK_PCH)
    if(kind STREQUAL "TEST")
      target_precompile_headers(${target} REUSE_FROM tervik_pch_test)
    else()
      target_precompile_headers(${target} REUSE_FROM tervik_pch_lib)
    endif()
  endif()
  string(REGEX REPLACE "^tervik_|_tests$" "" folder ${target})
  if(TERVIK_UNITY AND folder IN_LIST TERVIK_UNITY_FOLDERS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TERVIK_UNITY_BATCH})
    # In a batch every test file is an included file, so g++ takes a test's anonymous-namespace types used in our
    # templates for a header's; the warning is meant for headers only.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    foreach(file ${TERVIK_UNITY_SKIP})
      if(EXISTS ${PROJECT_SOURCE_DIR}/${file})
        set_source_files_properties(${PROJECT_SOURCE_DIR}/${file} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
endfunction()
