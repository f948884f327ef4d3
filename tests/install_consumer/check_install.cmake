# cmake -P: installs zuv_mods as a packager would and runs a game runtime's
# walk against the installed package alone.
#
# A second build of SOURCE_DIR (no tests, no fuzz targets, no input host: the
# package's own parts only), of BUILD_TYPE (the type of the build running
# the test), is configured with the SHA-256 of the synthetic images
# US_V77_IMAGE / US_V80_IMAGE as its retail identities, since no retail
# image exists here, built and installed into a fresh prefix under
# WORK_DIR. Only the files of the package may be installed. The consumer in
# this directory is then configured against that prefix alone, built, and
# run with the installed worker, the two images and a patch of "us.v77" made
# by the xdelta3 tool from GAMEPAK_TOOL's "course-and-racer-pack".
#
# The library's build tree under WORK_DIR is kept between runs, so a rerun
# only rebuilds what changed; the prefix, the consumer and its run are made
# anew each time.
cmake_minimum_required(VERSION 3.25)
foreach(var SOURCE_DIR WORK_DIR GENERATOR BUILD_TYPE C_COMPILER CXX_COMPILER DEPS_PREFIX XDELTA3_SOURCE JOBS
            WARNINGS_AS_ERRORS GAMEPAK_TOOL XDELTA3_TOOL US_V77_IMAGE US_V80_IMAGE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_install.cmake needs -D${var}=...")
  endif()
endforeach()

set(library_build "${WORK_DIR}/library")
set(prefix "${WORK_DIR}/prefix")
set(consumer_build "${WORK_DIR}/consumer")
set(run "${WORK_DIR}/run")
file(REMOVE_RECURSE "${prefix}" "${consumer_build}" "${run}")
file(MAKE_DIRECTORY "${run}")

function(run_step)
  execute_process(COMMAND ${ARGN} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

function(timed_step name)
  string(TIMESTAMP start "%s")
  run_step(${ARGN})
  string(TIMESTAMP end "%s")
  math(EXPR seconds "${end} - ${start}")
  message(STATUS "${name}: ${seconds} s")
endfunction()

file(SHA256 "${US_V77_IMAGE}" us_v77_sha256)
file(SHA256 "${US_V80_IMAGE}" us_v80_sha256)
set(toolchain -G "${GENERATOR}" -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
              -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DZUV_WARNINGS_AS_ERRORS=${WARNINGS_AS_ERRORS})
timed_step("library configured" ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${library_build}" ${toolchain}
  -DZUV_TESTS=OFF -DZUV_FUZZ=OFF -DZUV_INPUT_HOST=OFF -DZUV_SANITIZE=OFF -DZUV_DEPS_PREFIX=${DEPS_PREFIX}
  -DZUV_XDELTA3_SOURCE=${XDELTA3_SOURCE}
  -DZUV_RETAIL_SHA256_US_V77=${us_v77_sha256} -DZUV_RETAIL_SHA256_US_V80=${us_v80_sha256})
timed_step("library built" ${CMAKE_COMMAND} --build "${library_build}" -j${JOBS})
timed_step("library installed" ${CMAKE_COMMAND} --install "${library_build}" --prefix "${prefix}")

# The package and the worker, nothing of the tests: no test flavour of the
# tables, no fixture tool, no internal build file.
string(TOLOWER "${BUILD_TYPE}" build_type)
set(required_files
  bin/legacy-mod-worker
  lib/libzuv_mods.a
  lib/libzuv_mods_build_tables.a
  lib/cmake/zuv_mods/zuv_modsConfig.cmake
  lib/cmake/zuv_mods/zuv_modsConfigVersion.cmake
  lib/cmake/zuv_mods/zuv_modsTargets.cmake
  lib/cmake/zuv_mods/zuv_modsTargets-${build_type}.cmake)
file(GLOB_RECURSE installed RELATIVE "${prefix}" "${prefix}/*")
foreach(file IN LISTS installed)
  if(NOT file IN_LIST required_files AND NOT file MATCHES "^include/zuv_mods/mods/[a-z0-9_]+\\.h$")
    message(FATAL_ERROR "installed a file that is not part of the package: ${file}")
  endif()
endforeach()
foreach(file IN LISTS required_files)
  if(NOT file IN_LIST installed)
    message(FATAL_ERROR "the package lacks ${file}")
  endif()
endforeach()

set(patched "${run}/patched-us.v77.z64")
set(patch "${run}/Course and Racer Pack.xdelta")
run_step("${GAMEPAK_TOOL}" us.v77 canonical "${patched}" course-and-racer-pack)
run_step("${XDELTA3_TOOL}" -e -f -s "${US_V77_IMAGE}" "${patched}" "${patch}")

timed_step("consumer configured" ${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/install_consumer" -B "${consumer_build}"
  ${toolchain} -DCMAKE_PREFIX_PATH=${prefix})
# The package found must be the one just installed, not one elsewhere.
file(STRINGS "${consumer_build}/CMakeCache.txt" found REGEX "^zuv_mods_DIR:")
if(NOT found STREQUAL "zuv_mods_DIR:PATH=${prefix}/lib/cmake/zuv_mods")
  message(FATAL_ERROR "the consumer found another zuv_mods package: ${found}")
endif()
timed_step("consumer built" ${CMAKE_COMMAND} --build "${consumer_build}" -j${JOBS})
timed_step("walk" "${consumer_build}/game-runtime-walk" "${prefix}/bin/legacy-mod-worker"
  "${US_V77_IMAGE}" "${US_V80_IMAGE}" "${patch}" "${run}/storage")
