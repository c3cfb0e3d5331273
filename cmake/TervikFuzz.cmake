# libFuzzer targets built with g++, inside the sanitizer test build.
#
# clang 14 cannot compile libstdc++ 12's <expected>, so the code under test is built by g++ with
# -fsanitize-coverage=trace-pc,trace-cmp and linked against clang's libFuzzer engine. libFuzzer no longer
# accepts trace-pc callbacks, so a small shim (fuzz_coverage_shim.cpp) maps each callback's return address onto
# a table of inline 8-bit counters that it registers with libFuzzer; libFuzzer's own stub of that callback is
# made weak so the shim's definition wins.
#
# The libraries are compiled once: with TERVIK_FUZZ every tervik_* library (not the test programs' own files) is
# instrumented, the test programs link those same objects, and each *_fuzz.cpp becomes one more program of the
# same build. Programs other than the fuzz targets get do-nothing callbacks (fuzz_coverage_stub.cpp) through
# tervik_coverage_stub, which every library links.
if(NOT TERVIK_SANITIZE)
  # The sanitizer runtime also supplies the integer comparison callbacks to the programs that are not fuzz targets.
  message(FATAL_ERROR "TERVIK_FUZZ needs TERVIK_SANITIZE=ON")
endif()
set(TERVIK_LIBFUZZER_ARCHIVE /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a
    CACHE FILEPATH "clang's libFuzzer runtime archive")
if(NOT EXISTS ${TERVIK_LIBFUZZER_ARCHIVE})
  message(FATAL_ERROR "libFuzzer runtime not found at ${TERVIK_LIBFUZZER_ARCHIVE} (package libclang-rt-14-dev)")
endif()

set(TERVIK_FUZZ_COVERAGE_FLAGS -fsanitize-coverage=trace-pc,trace-cmp)

set(weak_archive ${CMAKE_BINARY_DIR}/libfuzzer_gcc.a)
add_custom_command(OUTPUT ${weak_archive}
  COMMAND objcopy --weaken-symbol=__sanitizer_cov_trace_pc ${TERVIK_LIBFUZZER_ARCHIVE} ${weak_archive}
  DEPENDS ${TERVIK_LIBFUZZER_ARCHIVE} VERBATIM)
add_custom_target(tervik_libfuzzer_archive DEPENDS ${weak_archive})

# Neither the shim nor the stub is instrumented, or every callback would call itself.
add_library(tervik_fuzz_shim STATIC ${CMAKE_CURRENT_LIST_DIR}/fuzz_coverage_shim.cpp)
target_compile_options(tervik_fuzz_shim PRIVATE -fno-sanitize=all)
add_library(tervik_coverage_stub STATIC ${CMAKE_CURRENT_LIST_DIR}/fuzz_coverage_stub.cpp)
target_compile_options(tervik_coverage_stub PRIVATE -fno-sanitize=all)
add_custom_target(fuzz_all)

function(tervik_fuzz_target name src lib)
  add_executable(${name} ${src})
  add_dependencies(${name} tervik_libfuzzer_archive)
  target_compile_options(${name} PRIVATE ${TERVIK_WARNINGS} ${TERVIK_FUZZ_COVERAGE_FLAGS})
  target_link_libraries(${name} PRIVATE
    -Wl,--whole-archive tervik_fuzz_shim ${weak_archive} -Wl,--no-whole-archive ${lib} Threads::Threads)
  add_dependencies(fuzz_all ${name})
  # Output in the build tree's copy of its source folder, subfolders too: scripts/fuzz.sh looks for it there.
  get_filename_component(src_dir ${src} DIRECTORY)
  file(RELATIVE_PATH src_rel ${PROJECT_SOURCE_DIR} ${src_dir})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/${src_rel})
endfunction()
