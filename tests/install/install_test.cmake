# The install round trip. Installs the build into a scratch prefix, moves that prefix elsewhere,
# and from the moved copy only:
#   - builds and runs a consumer project with find_package (its host runs the package's sample
#     child; its child links the child library);
#   - builds a host and a child with nothing but pkg-config's flags, and runs them together;
#   - runs the installed cmdprocess tool (--version, and a short play through the installed
#     sample child, which it finds beside itself).
# No library path is set for any of them: the programs must find the library on their own.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DVERSION=... -DCONFIGURE_PREFIX=...
#         -DCXX=... -DPKG_CONFIG=... -P install_test.cmake
file(REMOVE_RECURSE ${WORK_DIR})
set(staged ${WORK_DIR}/staged)
set(prefix ${WORK_DIR}/moved)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${staged}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
file(RENAME ${staged} ${prefix})
set(run ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH)

foreach(f include/cmdProcess.h include/cmdp.h include/ktChannelLimits.h include/ktFrameConvention.h
          include/ktChildChannel.h include/ktChannelCodes.h bin/cmdprocess bin/cmdp_samplechild
          share/doc/cmdProcess/LICENSE)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# find_package.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${WORK_DIR}/consumer
                -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "the consumer does not configure against the installed package")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/consumer RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "the consumer does not build against the installed package")
endif()
execute_process(COMMAND ${run} ${WORK_DIR}/consumer/consumer RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(rc OR NOT out MATCHES "consumer ${VERSION} ok")
  message(FATAL_ERROR "the consumer with the package's sample child failed (${rc}): ${out}")
endif()
message(STATUS "find_package: ${out}")

# pkg-config, looking at the moved prefix alone.
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config not found (Debian: pkgconf)")
endif()
file(GLOB_RECURSE pcFiles ${prefix}/*/cmdProcess.pc)
if(NOT pcFiles)
  message(FATAL_ERROR "no pkg-config file installed")
endif()
get_filename_component(pcDir ${pcFiles} DIRECTORY)
set(pkg ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${pcDir} --unset=PKG_CONFIG_PATH ${PKG_CONFIG})
function(pkg_config out)
  execute_process(COMMAND ${pkg} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE text
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc)
    message(FATAL_ERROR "pkg-config ${ARGN} failed: ${rc}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
foreach(module cmdProcess ktChildChannel)
  pkg_config(version --modversion ${module})
  if(NOT version STREQUAL VERSION)
    message(FATAL_ERROR "pkg-config: ${module} is version '${version}', the project is ${VERSION}")
  endif()
  pkg_config(flags --cflags --libs ${module})
  message(STATUS "pkg-config --cflags --libs ${module}: ${flags}")
  string(FIND "${flags}" "-I${prefix}/" include)
  string(FIND "${flags}" "-L${prefix}/" lib)
  string(FIND "${flags}" "${CONFIGURE_PREFIX}/" stale)
  if(include EQUAL -1 OR lib EQUAL -1 OR NOT stale EQUAL -1)
    message(FATAL_ERROR "pkg-config: ${module} does not point into the moved prefix: ${flags}")
  endif()
endforeach()
pkg_config(libdir --variable=libdir cmdProcess)
file(REAL_PATH ${libdir} libdir)
file(REAL_PATH ${prefix} realPrefix)
cmake_path(IS_PREFIX realPrefix ${libdir} inside)
if(NOT inside)
  message(FATAL_ERROR "pkg-config: libdir ${libdir} is outside the moved prefix")
endif()
function(build_with_pkg_config module source exe)
  pkg_config(cflags --cflags ${module})
  pkg_config(libs --libs ${module})
  separate_arguments(cflags UNIX_COMMAND "${cflags}")
  separate_arguments(libs UNIX_COMMAND "${libs}")
  execute_process(COMMAND ${CXX} -std=c++17 ${cflags} ${source} -o ${exe} ${libs} ${ARGN}
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(rc)
    message(FATAL_ERROR "${source} does not build with pkg-config's ${module} flags: ${err}")
  endif()
endfunction()
build_with_pkg_config(cmdProcess ${SOURCE_DIR}/consumer/main.cpp ${WORK_DIR}/pc_host -Wl,-rpath,${libdir})
build_with_pkg_config(ktChildChannel ${SOURCE_DIR}/consumer/child.cpp ${WORK_DIR}/pc_child)
execute_process(COMMAND ${run} ${WORK_DIR}/pc_host ${WORK_DIR}/pc_child RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(rc OR NOT out MATCHES "consumer ${VERSION} ok")
  message(FATAL_ERROR "the pkg-config host with the pkg-config child failed (${rc}): ${out}")
endif()
message(STATUS "pkg-config: ${out}")

# A C host with the same flags, against the installed sample child.
if(CC)
  pkg_config(cflags --cflags cmdProcess)
  pkg_config(libs --libs cmdProcess)
  separate_arguments(cflags UNIX_COMMAND "${cflags}")
  separate_arguments(libs UNIX_COMMAND "${libs}")
  execute_process(COMMAND ${CC} -std=c99 -Wall -Werror ${cflags} ${SOURCE_DIR}/consumer/c_host.c
                          -o ${WORK_DIR}/pc_c_host ${libs} -Wl,-rpath,${libdir}
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(rc)
    message(FATAL_ERROR "consumer/c_host.c does not build with pkg-config's flags: ${err}")
  endif()
  execute_process(COMMAND ${run} ${WORK_DIR}/pc_c_host ${prefix}/bin/cmdp_samplechild
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out)
  if(rc OR NOT out MATCHES "c consumer ${VERSION} ok")
    message(FATAL_ERROR "the C host with the installed sample child failed (${rc}): ${out}")
  endif()
  message(STATUS "pkg-config, C: ${out}")
endif()

# The installed tool.
execute_process(COMMAND ${run} ${prefix}/bin/cmdprocess --version RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
if(rc OR NOT out STREQUAL "cmdprocess ${VERSION}")
  message(FATAL_ERROR "the installed cmdprocess --version failed (${rc}): ${out} ${err}")
endif()
execute_process(COMMAND ${run} ${prefix}/bin/cmdprocess play --frames 5 --save-frame 3 ${WORK_DIR}/frame3.png
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(FIND "${out}" "${prefix}/bin/cmdp_samplechild" named)
if(rc OR NOT EXISTS ${WORK_DIR}/frame3.png OR named EQUAL -1)
  message(FATAL_ERROR "the installed cmdprocess did not play through the installed sample child (${rc}): ${out} ${err}")
endif()
message(STATUS "install round trip ok")
