# Build helpers shared by every folder of the tree. Each folder registers its
# own sources, programs, plug-ins, tests, fuzzers and benchmarks through these,
# so that adding a module never touches a CMake file outside its folder.

# Adds every immediate sub-folder that has a CMakeLists.txt, in name order.
function(vt_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# vt_libvtux_sources(<sources...> [LIBS <libs...>])
# Adds sources of the core library (and the libraries they need).
function(vt_libvtux_sources)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  foreach(src ${A_UNPARSED_ARGUMENTS})
    target_sources(vtux_obj PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${src})
  endforeach()
  if(A_LIBS)
    target_link_libraries(vtux_obj PUBLIC ${A_LIBS})
  endif()
endfunction()

# vt_embed(<symbol> <file> [ZLIB] [TARGET <target>])
# Compiles build-time data into a target (libvtux by default) as the constant
# `vt_embedded_blob <symbol>` (core/embed/embedded.h), zlib-compressed with
# ZLIB; read it back with vt::embedded_contents(). The source is regenerated
# whenever the file changes.
function(vt_embed symbol file)
  cmake_parse_arguments(A "ZLIB" "TARGET" "" ${ARGN})
  set(target vtux_obj)
  if(A_TARGET)
    set(target ${A_TARGET})
  endif()
  set(zlib_flag "")
  if(A_ZLIB)
    set(zlib_flag --zlib)
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.c)
  add_custom_command(OUTPUT ${out}
    COMMAND vtembed --symbol ${symbol} --input ${file} --output ${out} ${zlib_flag}
    DEPENDS vtembed ${file}
    COMMENT "Embedding ${file} as ${symbol}"
    VERBATIM)
  # A custom command only runs for targets of its own folder: the target of
  # another folder (libvtux's objects) waits for this one.
  add_custom_target(embed_${symbol} DEPENDS ${out})
  add_dependencies(${target} embed_${symbol})
  target_sources(${target} PRIVATE ${out})
endfunction()

# vt_deliverable(<target> PRODUCT <name> [TEXTDOMAIN <domain>] [LOCALEDIR <dir>])
# Gives a deliverable (library, program or plug-in) its version section
# "vantrel.ver": the target links the small object library that reserves the
# section and deciphers it at load time, and after each link the tool
# vtvergen writes the record (company, product, project version, machine,
# build date, text domain, catalogue directory) which objcopy puts in place.
# LOCALEDIR is the folder bound to the text domain: a path below
# "/opt/Vantrel/" or a relative one lies below the installation directory
# (VT_INSTALL_DIR when set); the default is "var/locale" there.
set(VT_COMPANY "Vantrel")
set(VT_BUILD_NUMBER 0 CACHE STRING "Build number, the fourth number of every version")
set(VT_RELEASE_NUMBER 1 CACHE STRING "Release number printed after every version")
function(vt_deliverable target)
  cmake_parse_arguments(A "" "PRODUCT;TEXTDOMAIN;LOCALEDIR" "" ${ARGN})
  if(NOT A_PRODUCT)
    message(FATAL_ERROR "vt_deliverable(${target}): PRODUCT is required")
  endif()
  set(localedir "${A_LOCALEDIR}")
  if(localedir MATCHES "^/opt/${VT_COMPANY}/(.*)$")
    set(localedir "${CMAKE_MATCH_1}")
  endif()
  if(NOT target STREQUAL "vtux")
    target_link_libraries(${target} PRIVATE vt_version_stub)
  endif()
  string(TIMESTAMP build_date "%Y-%m-%d" UTC)
  set(section ${CMAKE_CURRENT_BINARY_DIR}/${target}.vantrel.ver)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND vtvergen --output ${section} --company ${VT_COMPANY} --product ${A_PRODUCT}
            --version ${PROJECT_VERSION} --build ${VT_BUILD_NUMBER} --release ${VT_RELEASE_NUMBER}
            --machine "${CMAKE_SYSTEM_PROCESSOR}-${CMAKE_SYSTEM_NAME}" --date ${build_date}
            --textdomain "${A_TEXTDOMAIN}" --localedir "${localedir}"
    COMMAND ${CMAKE_OBJCOPY} --update-section vantrel.ver=${section} $<TARGET_FILE:${target}>
    COMMENT "Version section of ${target}"
    VERBATIM)
  add_dependencies(${target} vtvergen)
endfunction()

# vt_staged(<target>...)
# Records targets whose files the staged installation holds (every install
# rule of a built file names its target here), so that what stages the build
# with `cmake --install` (the soak driver) can be built after all of them:
# the global property VT_STAGED_TARGETS.
function(vt_staged)
  set_property(GLOBAL APPEND PROPERTY VT_STAGED_TARGETS ${ARGN})
endfunction()

# vt_add_program(<name> SOURCES <...> [LIBS <...>] PRODUCT <product> [TEXTDOMAIN <d>] [LOCALEDIR <dir>] [NOINSTALL])
# A program links libvtux and its own copy of the gate (vt_gate,
# core/product), which libvtux keeps hidden.
function(vt_add_program name)
  cmake_parse_arguments(A "NOINSTALL" "PRODUCT;TEXTDOMAIN;LOCALEDIR" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE vtux ${A_LIBS} vt_gate)
  if(A_PRODUCT)
    vt_deliverable(${name} PRODUCT "${A_PRODUCT}" TEXTDOMAIN "${A_TEXTDOMAIN}" LOCALEDIR "${A_LOCALEDIR}")
  endif()
  if(NOT A_NOINSTALL)
    install(TARGETS ${name} RUNTIME DESTINATION ${VT_INSTALL_BINDIR})
    vt_staged(${name})
  endif()
endfunction()

# vt_add_plugin(<name> SOURCES <...> [LIBS <...>] [SUFFIX .so] [OUTPUT_NAME <file name>]
#               DESTINATION <dir below the installation> PRODUCT <product> [TEXTDOMAIN <d>] [LOCALEDIR <dir>])
# A plug-in is a shared object loaded with dlopen; it links libvtux and, as
# a program does, its own hidden copy of the gate (vt_gate).
function(vt_add_plugin name)
  cmake_parse_arguments(A "" "SUFFIX;OUTPUT_NAME;DESTINATION;PRODUCT;TEXTDOMAIN;LOCALEDIR" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${A_SOURCES})
  target_link_libraries(${name} PRIVATE vtux ${A_LIBS} vt_gate)
  set_target_properties(${name} PROPERTIES PREFIX "")
  if(A_SUFFIX)
    set_target_properties(${name} PROPERTIES SUFFIX "${A_SUFFIX}")
  endif()
  if(A_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME "${A_OUTPUT_NAME}")
  endif()
  if(A_PRODUCT)
    vt_deliverable(${name} PRODUCT "${A_PRODUCT}" TEXTDOMAIN "${A_TEXTDOMAIN}" LOCALEDIR "${A_LOCALEDIR}")
  endif()
  if(A_DESTINATION)
    install(TARGETS ${name} LIBRARY DESTINATION ${A_DESTINATION})
    vt_staged(${name})
  endif()
endfunction()

# vt_plugin_exports(<target> <symbol>...)
# Makes a plug-in export only the named symbols: a version script keeps
# everything else local, and -Bsymbolic binds the plug-in's own references to
# its own definitions, so two plug-ins (or a plug-in and its host) that
# define a same-named function each keep calling their own.
function(vt_plugin_exports target)
  string(JOIN "; " globals ${ARGN})
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.exports.map)
  file(CONFIGURE OUTPUT ${script} CONTENT "{\n  global: ${globals};\n  local: *;\n};\n" @ONLY)
  set_target_properties(${target} PROPERTIES
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${target} PRIVATE "LINKER:--version-script=${script}" "LINKER:-Bsymbolic")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
endfunction()

# vt_plugin_exports_test(<target> <symbol>...)
# With the tests on, CTest checks that the built file exports exactly these
# symbols, as `nm -D --defined-only` lists them ("plugin_exports.<target>").
function(vt_plugin_exports_test target)
  if(VT_TESTS)
    add_test(NAME plugin_exports.${target}
             COMMAND vtsafe_exports_check --plugin $<TARGET_FILE:${target}> ${ARGN})
  endif()
endfunction()

# vt_add_logger_plugin(<name> SOURCES <...> [LIBS <...>] [SUFFIX <.bkd>] [OUTPUT_NAME <file name>]
#                      [EXPORTS <symbol>...] PRODUCT <product> [TEXTDOMAIN <domain>] [LOCALEDIR <dir>] [NOINSTALL])
# A plug-in of the logger daemon ("<name>.so") or, with SUFFIX and EXPORTS,
# a database back end of the tablelog plug-in: built with hidden visibility,
# exporting only its interface records (by default `logger_plugin_interface`
# and `logger_plugin_interface_version`) with -Bsymbolic, installed into
# "var/lib/logger" (NOINSTALL: test plug-ins), its exports checked by CTest.
function(vt_add_logger_plugin name)
  cmake_parse_arguments(A "NOINSTALL" "SUFFIX;OUTPUT_NAME;PRODUCT;TEXTDOMAIN;LOCALEDIR" "SOURCES;LIBS;EXPORTS" ${ARGN})
  set(destination var/lib/logger)
  if(A_NOINSTALL)
    set(destination "")
  endif()
  set(exports ${A_EXPORTS})
  if(NOT exports)
    set(exports logger_plugin_interface logger_plugin_interface_version)
  endif()
  set(file_args "")
  if(A_SUFFIX)
    list(APPEND file_args SUFFIX ${A_SUFFIX})
  endif()
  if(A_OUTPUT_NAME)
    list(APPEND file_args OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
  vt_add_plugin(${name} SOURCES ${A_SOURCES} LIBS ${A_LIBS} ${file_args} DESTINATION "${destination}"
                PRODUCT "${A_PRODUCT}" TEXTDOMAIN "${A_TEXTDOMAIN}" LOCALEDIR "${A_LOCALEDIR}")
  vt_plugin_exports(${name} ${exports})
  vt_plugin_exports_test(${name} ${exports})
endfunction()

# vt_add_console_plugin(<name> SOURCES <...> [LIBS <...>] PRODUCT <product>
#                       [TEXTDOMAIN <domain>] [LOCALEDIR <dir>] [NOINSTALL])
# A console plug-in "<name>.plg" for vtsafe, in one call:
#   - links libvtux (and LIBS), built with hidden visibility;
#   - exports only `vtsafe_plugin_interface` (defined with
#     VTSAFE_PLUGIN_INTERFACE of <vtux/vtsafe_plugin.h>), -Bsymbolic;
#   - carries its version section (PRODUCT) and text domain (TEXTDOMAIN,
#     catalogue folder LOCALEDIR as for vt_deliverable);
#   - is installed into "var/lib/vtsafe" (NOINSTALL: test plug-ins).
# With the tests on, CTest checks its exports ("plugin_exports.<name>").
# Tests run it through vt_test::Console (core/testsupport), which links the
# built file into a temporary installation's plug-in folder.
function(vt_add_console_plugin name)
  cmake_parse_arguments(A "NOINSTALL" "PRODUCT;TEXTDOMAIN;LOCALEDIR" "SOURCES;LIBS" ${ARGN})
  if(NOT A_PRODUCT)
    message(FATAL_ERROR "vt_add_console_plugin(${name}): PRODUCT is required")
  endif()
  set(destination var/lib/vtsafe)
  if(A_NOINSTALL)
    set(destination "")
  endif()
  vt_add_plugin(${name} SOURCES ${A_SOURCES} LIBS ${A_LIBS} SUFFIX .plg DESTINATION "${destination}"
                PRODUCT "${A_PRODUCT}" TEXTDOMAIN "${A_TEXTDOMAIN}" LOCALEDIR "${A_LOCALEDIR}")
  vt_plugin_exports(${name} vtsafe_plugin_interface)
  vt_plugin_exports_test(${name} vtsafe_plugin_interface)
endfunction()

# vt_add_test(<name> SOURCES <...> [LIBS <...>] [DEPENDS <targets...>] [PROPERTIES <name value...>])
# A GoogleTest program; every test case becomes one CTest test (with the
# CTest PROPERTIES given). Programs the test starts are named in DEPENDS so
# that they are built first. The test finds built programs and libraries
# through VT_TEST_BIN_DIR/VT_TEST_LIB_DIR.
function(vt_add_test name)
  if(NOT VT_TESTS)
    return()
  endif()
  if(VT_TSAN AND NOT name IN_LIST VT_TSAN_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;DEPENDS;PROPERTIES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  # Warnings of test code stay warnings under VT_WERROR.
  target_compile_options(${name} PRIVATE -Wno-error)
  target_link_libraries(${name} PRIVATE ${A_LIBS} vt_testsupport GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    VT_TEST_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    VT_TEST_LIB_DIR="${CMAKE_BINARY_DIR}/lib"
    VT_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  if(A_DEPENDS)
    add_dependencies(${name} ${A_DEPENDS})
  endif()
  include(GoogleTest)
  # Each test's time limit is CTest's --timeout, which scripts/test scales by
  # the tests' time factor; a TIMEOUT property would take its place.
  if(A_PROPERTIES)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${A_PROPERTIES})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# vt_add_fuzzer(<name> SOURCES <...> [LIBS <...>])
# A libFuzzer target, built only with VT_FUZZ. CTest runs it for a few
# seconds over its seed corpus fuzz/corpus/<name> (when that exists). Every
# target carries the sanitizer settings of fuzz/sanitizer_options.cpp.
function(vt_add_fuzzer name)
  if(NOT VT_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/sanitizer_options.cpp)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer -Wno-error)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  set(seed ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  set(work ${CMAKE_BINARY_DIR}/fuzz-work/${name})
  set(seed_arg "")
  if(EXISTS ${seed})
    set(seed_arg "'${seed}'")
  endif()
  # The limit on one input (20 s on a quiet machine) scales with the tests'
  # time factor like every other limit; the run's own length is a budget.
  set(input_limit "\$(awk -v f=\"\${VT_TEST_TIME_FACTOR:-1}\" 'BEGIN { printf \"%d\", 20 * f }')")
  add_test(NAME fuzz.${name}
           COMMAND sh -c "rm -rf '${work}' && mkdir -p '${work}' && exec '$<TARGET_FILE:${name}>' -seed=1 -runs=${VT_FUZZ_RUNS} -max_total_time=${VT_FUZZ_SECONDS} -rss_limit_mb=2048 -timeout=${input_limit} '${work}' ${seed_arg}")
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz)
endfunction()
# A fixed seed and a bounded number of runs keep the CTest runs repeatable;
# longer, open-ended runs are done by hand.
set(VT_FUZZ_SECONDS 5 CACHE STRING "Most seconds each fuzz target runs under CTest")
set(VT_FUZZ_RUNS 50000 CACHE STRING "Most inputs each fuzz target tries under CTest")

# vt_add_bench(<name> SOURCES <...> [LIBS <...>] [DEPENDS <...>] FIGURE <regex>)
# A benchmark driver, built only with VT_BENCH. Its full run is made by hand;
# with the tests, CTest also runs its short mode as "bench.<name>"
# (vt_add_bench_run with "--short"). FIGURE is the regular expression of a
# line of figures that the short run must print.
function(vt_add_bench name)
  if(NOT VT_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "FIGURE" "SOURCES;LIBS;DEPENDS" ${ARGN})
  if(NOT A_FIGURE)
    message(FATAL_ERROR "vt_add_bench(${name}): FIGURE, the line its short run prints, is required")
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE -Wno-error)
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    VT_TEST_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    VT_TEST_LIB_DIR="${CMAKE_BINARY_DIR}/lib")
  if(A_DEPENDS)
    add_dependencies(${name} ${A_DEPENDS})
  endif()
  vt_add_bench_run(bench.${name} ${name} ARGS --short FIGURE "${A_FIGURE}")
endfunction()

# vt_add_bench_run(<test> <bench> ARGS <...> FIGURE <regex>)
# A CTest test that runs a benchmark in a short mode with these arguments
# (a mode of its own, such as "--clamav --short"): it fails when the program
# exits other than 0 or prints no line matching FIGURE. It judges nothing by
# time. Registered with VT_BENCH and VT_TESTS.
function(vt_add_bench_run test bench)
  if(NOT VT_BENCH OR NOT VT_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "FIGURE" "ARGS" ${ARGN})
  add_test(NAME ${test}
           COMMAND ${CMAKE_COMMAND} "-DFIGURE=${A_FIGURE}" -P ${PROJECT_SOURCE_DIR}/cmake/bench_short.cmake
                   $<TARGET_FILE:${bench}> ${A_ARGS})
  set_tests_properties(${test} PROPERTIES LABELS bench)
endfunction()

# vt_use_regfmt(<target>)
# Compiles the printf-style registry helpers (core/registry/regfmt.h:
# regfmt_set, regfmt_delete, regfmt_get_or, regfmt_dup, regfmt_dup_or and
# parse_bool) into a target: the console plug-ins and the update daemon each
# carry their own hidden copy; the helpers are never part of libvtux.
function(vt_use_regfmt target)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/core/registry/regfmt.cpp)
endfunction()

# vt_test_hooks(<target> <file>...)
# Makes <target> (a program, plug-in or test built for the tests only) a
# test build of its sources: the hooks of core/base/test_hooks.h become
# calls (VT_TEST_HOOKS), answered by the given files for the hooks they
# define and as the shipped program does for every other
# (core/testsupport/shipped_hooks.cpp, weak). The hooks are defined in the
# linked target itself, where the replacements always win over the weak
# no-ops. A static library whose sources call hooks and that the target
# links must be compiled with VT_TEST_HOOKS as well.
function(vt_test_hooks target)
  target_compile_definitions(${target} PRIVATE VT_TEST_HOOKS)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/core/testsupport/shipped_hooks.cpp ${ARGN})
endfunction()
