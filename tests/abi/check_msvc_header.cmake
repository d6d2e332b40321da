# Compiles a use of the public header as a clang-cl host with the __stdcall default (/Gz) and
# fails unless the object imports Create and Release under the Microsoft names the library
# exports.
#   cmake -DCLANG=<clang> -DNM=<llvm-nm> -DMACHINE=x86|x64 -DINCLUDE=<dir> -DSOURCE=<cpp> -DOBJECT=<obj>
#         -P check_msvc_header.cmake
cmake_minimum_required(VERSION 3.25)
# x64 has one calling convention, which /Gz does not change.
if(MACHINE STREQUAL "x64")
  set(target x86_64-pc-windows-msvc)
  set(names "__imp_?Create@ktCmdProcess@@SAPEAV1@XZ" "__imp_?Release@ktCmdProcess@@QEAAXXZ")
else()
  set(target i686-pc-windows-msvc)
  set(names "__imp_?Create@ktCmdProcess@@SAPAV1@XZ" "__imp_?Release@ktCmdProcess@@QAEXXZ")
endif()
execute_process(COMMAND ${CLANG} --driver-mode=cl --target=${target} /nologo /X /c
                        /Gz /GR- /O2 /W4 /WX /I${INCLUDE} /Fo${OBJECT} -- ${SOURCE}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc)
  message(FATAL_ERROR "the header does not compile for a clang-cl /Gz host:\n${out}")
endif()
execute_process(COMMAND ${NM} --undefined-only ${OBJECT} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "${NM} failed on ${OBJECT}")
endif()
foreach(name ${names})
  string(FIND "${symbols}" "${name}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the host does not import ${name}; it imports:\n${symbols}")
  endif()
endforeach()
message(STATUS "a /Gz host imports:\n${symbols}")
