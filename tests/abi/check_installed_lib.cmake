# Installs the build into a scratch prefix and fails unless the tree holds cmdProcess.dll and,
# beside it, cmdProcess.lib in Microsoft's short-import format with both name sets.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DNM=<llvm-nm> -DREADOBJ=<llvm-readobj>
#         -P check_installed_lib.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
set(lib ${WORK_DIR}/lib/cmdProcess.lib)
foreach(f bin/cmdProcess.dll lib/cmdProcess.lib include/cmdProcess.h)
  if(NOT EXISTS ${WORK_DIR}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
# One short import member per export (a binutils archive holds object files instead).
execute_process(COMMAND ${READOBJ} ${lib} OUTPUT_VARIABLE members RESULT_VARIABLE rc)
string(REGEX MATCHALL "Format: COFF-import-file" short "${members}")
list(LENGTH short n)
if(rc OR n LESS 16)
  message(FATAL_ERROR "${lib} holds ${n} short import members, not the 16 exports")
endif()
execute_process(COMMAND ${NM} ${lib} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
foreach(name "__imp_?Create@ktCmdProcess@@SAPAV1@XZ" "__imp_?Release@ktCmdProcess@@QAEXXZ"
             "__imp_??_7ktCmdProcess@@6B@" "__imp___ZN12ktCmdProcess6CreateEv"
             "__imp___ZN12ktCmdProcess7ReleaseEv" "__imp_?GetFrameSize@ktCmdProcess@@QAEHXZ"
             "__imp___ZN12ktCmdProcess12GetFrameSizeEv")
  string(FIND "${symbols}" "${name}" at)
  if(rc OR at EQUAL -1)
    message(FATAL_ERROR "${lib} has no ${name}")
  endif()
endforeach()
message(STATUS "installed ${lib}: ${n} short import members")
