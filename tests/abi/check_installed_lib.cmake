# Installs the build into a scratch prefix and fails unless the tree holds cmdProcess.dll and,
# beside it, cmdProcess.lib in Microsoft's short-import format with both name sets.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DNM=<llvm-nm> -DREADOBJ=<llvm-readobj> -DMACHINE=x86|x64
#         -P check_installed_lib.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
set(lib ${WORK_DIR}/lib/cmdProcess.lib)
foreach(f bin/cmdProcess.dll lib/cmdProcess.lib include/cmdProcess.h include/cmdp.h)
  if(NOT EXISTS ${WORK_DIR}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
# One short import member per export (a binutils archive holds object files instead).
execute_process(COMMAND ${READOBJ} ${lib} OUTPUT_VARIABLE members RESULT_VARIABLE rc)
string(REGEX MATCHALL "Format: COFF-import-file" short "${members}")
list(LENGTH short n)
if(rc OR n LESS 22)
  message(FATAL_ERROR "${lib} holds ${n} short import members, not the 22 exports")
endif()
execute_process(COMMAND ${NM} ${lib} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
# x86 symbols carry an underscore before the GCC names; x64 ones do not.
if(MACHINE STREQUAL "x64")
  set(names "__imp_?Create@ktCmdProcess@@SAPEAV1@XZ" "__imp_?Release@ktCmdProcess@@QEAAXXZ"
            "__imp_?GetFrameSize@ktCmdProcess@@QEAAHXZ" "__imp__ZN12ktCmdProcess6CreateEv"
            "__imp__ZN12ktCmdProcess7ReleaseEv" "__imp__ZN12ktCmdProcess12GetFrameSizeEv"
            "__imp_cmdp_create" "__imp_cmdp_release"
            "__imp_?SetFrameInPlace@ktCmdProcess@@QEAAX_N@Z"
            "__imp__ZN12ktCmdProcess15SetFrameInPlaceEb"
            "__imp_?SetSandbox@ktCmdProcess@@QEAA_NPEBUktSandboxSettings@@@Z"
            "__imp__ZN12ktCmdProcess16GetSandboxLayersEPi")
  set(format "COFF-x86-64")
else()
  set(names "__imp_?Create@ktCmdProcess@@SAPAV1@XZ" "__imp_?Release@ktCmdProcess@@QAEXXZ"
            "__imp_?GetFrameSize@ktCmdProcess@@QAEHXZ" "__imp___ZN12ktCmdProcess6CreateEv"
            "__imp___ZN12ktCmdProcess7ReleaseEv" "__imp___ZN12ktCmdProcess12GetFrameSizeEv"
            "__imp__cmdp_create" "__imp__cmdp_release"
            "__imp_?SetFrameInPlace@ktCmdProcess@@QAEX_N@Z"
            "__imp___ZN12ktCmdProcess15SetFrameInPlaceEb"
            "__imp_?SetSandbox@ktCmdProcess@@QAE_NPBUktSandboxSettings@@@Z"
            "__imp___ZN12ktCmdProcess16GetSandboxLayersEPi")
  set(format "COFF-i386")
endif()
string(FIND "${members}" "Format: ${format}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${lib} holds no ${format} members")
endif()
foreach(name "__imp_??_7ktCmdProcess@@6B@" ${names})
  string(FIND "${symbols}" "${name}" at)
  if(rc OR at EQUAL -1)
    message(FATAL_ERROR "${lib} has no ${name}")
  endif()
endforeach()
message(STATUS "installed ${lib}: ${n} short import members")
