# Configures the tree in scratch folders without the packages that only the
# tests, the tools and the benchmarks use, and checks which targets each
# configure makes. Run as a test (tests/CMakeLists.txt):
#
#   cmake -DZELK_CHECK=engine|plugin -DZELK_SOURCE_DIR=... -DZELK_WORK_DIR=... -DZELK_GENERATOR=...
#         -DZELK_C_COMPILER=... -DZELK_CXX_COMPILER=... -P ZelkConfigureCheck.cmake
#
# engine: the engine alone, where GoogleTest, pkg-config and Google Benchmark
#         cannot be found: without tests and tools; with the tools, which then
#         leave out the two that need libsndfile; and asking for libsndfile,
#         which must fail.
# plugin: the plug-in without tests and tools, where GoogleTest, Google
#         Benchmark and libsndfile cannot be found (JUCE itself needs
#         pkg-config on Linux, so there only libsndfile is hidden from it).
cmake_minimum_required(VERSION 3.22)

foreach(var ZELK_CHECK ZELK_SOURCE_DIR ZELK_WORK_DIR ZELK_GENERATOR ZELK_C_COMPILER ZELK_CXX_COMPILER)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "ZelkConfigureCheck.cmake needs -D${var}=...")
    endif()
endforeach()

set(zelk_common -G "${ZELK_GENERATOR}" "-DCMAKE_C_COMPILER=${ZELK_C_COMPILER}"
                "-DCMAKE_CXX_COMPILER=${ZELK_CXX_COMPILER}" -DBUILD_TESTING=OFF
                -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
set(zelk_failures "")

# The names of the targets a configured folder holds, from CMake's file API.
function(zelk_configured_targets dir out)
    file(GLOB index "${dir}/.cmake/api/v1/reply/index-*.json")
    file(READ "${index}" text)
    string(JSON model GET "${text}" reply codemodel-v2 jsonFile)
    file(READ "${dir}/.cmake/api/v1/reply/${model}" text)
    string(JSON count LENGTH "${text}" configurations 0 targets)
    set(names "")
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
        string(JSON name GET "${text}" configurations 0 targets ${i} name)
        list(APPEND names "${name}")
    endforeach()
    set(${out} "${names}" PARENT_SCOPE)
endfunction()

# zelk_configure(NAME name ARGS ... [FAILS_NAMING regex] [HAS targets...] [LACKS targets...])
function(zelk_configure)
    cmake_parse_arguments(ARG "" "NAME;FAILS_NAMING" "ARGS;HAS;LACKS" ${ARGN})
    set(ARG_FAILS FALSE)
    if(DEFINED ARG_FAILS_NAMING)
        set(ARG_FAILS TRUE)
    endif()
    set(dir "${ZELK_WORK_DIR}/${ARG_NAME}")
    file(REMOVE_RECURSE "${dir}")
    file(WRITE "${dir}/.cmake/api/v1/query/codemodel-v2" "")
    execute_process(COMMAND "${CMAKE_COMMAND}" -S "${ZELK_SOURCE_DIR}" -B "${dir}" ${zelk_common} ${ARG_ARGS}
                    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)

    set(problems "")
    if(ARG_FAILS AND result EQUAL 0)
        list(APPEND problems "the configure succeeded")
    elseif(ARG_FAILS AND NOT output MATCHES "${ARG_FAILS_NAMING}")
        list(APPEND problems "the configure failed without naming ${ARG_FAILS_NAMING}")
    elseif(NOT ARG_FAILS AND NOT result EQUAL 0)
        list(APPEND problems "the configure failed")
    elseif(NOT ARG_FAILS)
        zelk_configured_targets("${dir}" targets)
        foreach(target IN LISTS ARG_HAS)
            if(NOT target IN_LIST targets)
                list(APPEND problems "no target ${target}")
            endif()
        endforeach()
        foreach(target IN LISTS ARG_LACKS)
            if(target IN_LIST targets)
                list(APPEND problems "a target ${target}")
            endif()
        endforeach()
    endif()

    if(problems)
        list(JOIN problems "; " problems)
        message("== ${ARG_NAME}: ${problems}\n${output}")
        set(zelk_failures ${zelk_failures} ${ARG_NAME} PARENT_SCOPE)
    else()
        message("== ${ARG_NAME}: as expected")
    endif()
endfunction()

if(ZELK_CHECK STREQUAL "engine")
    set(engine_only -DZELK_ENGINE_ONLY=ON -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON)
    zelk_configure(NAME engine-without-tools ARGS ${engine_only} -DZELK_BUILD_TOOLS=OFF
                   HAS zelk_engine LACKS zelk-architectures zelk-render zelk_engine_tests)
    zelk_configure(NAME engine-tools-without-sndfile ARGS ${engine_only}
                   HAS zelk_engine zelk-architectures LACKS zelk-render zelk-make-demo zelk_engine_tests)
    zelk_configure(NAME engine-tools-asking-for-sndfile ARGS ${engine_only} -DZELK_WITH_SNDFILE=ON
                   FAILS_NAMING "PkgConfig")
elseif(ZELK_CHECK STREQUAL "plugin")
    # A pkg-config that knows every package but libsndfile.
    find_program(pkg_config NAMES pkg-config REQUIRED)
    set(hiding "${ZELK_WORK_DIR}/pkg-config-without-sndfile")
    file(WRITE "${hiding}" "#!/bin/sh\n"
                           "for arg in \"$@\"; do\n"
                           "    case \"$arg\" in sndfile*) echo \"Package sndfile was not found\" >&2; exit 1;; esac\n"
                           "done\n"
                           "exec '${pkg_config}' \"$@\"\n")
    file(CHMOD "${hiding}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    zelk_configure(NAME plugin-without-tests-or-tools ARGS "-DPKG_CONFIG_EXECUTABLE=${hiding}" -DZELK_BUILD_TOOLS=OFF
                   HAS ZELK ZELK_VST3 LACKS zelk-host zelk-snapshot zelk-render zelk_host_tests)
else()
    message(FATAL_ERROR "ZELK_CHECK is engine or plugin, not \"${ZELK_CHECK}\"")
endif()

if(zelk_failures)
    list(JOIN zelk_failures ", " zelk_failures)
    message(FATAL_ERROR "Configures not as expected: ${zelk_failures}")
endif()
