# Fails unless LIBRARY exports exactly the class's names for both kinds of host: the GCC names
# MinGW hosts use, at the ordinals they have always had (1 to 7), the names a Microsoft compiler
# exports for the class, and the members added since, after all of those, with the C interface's
# functions that HEADER (cmdp.h) declares, under their undecorated names.
#   cmake -DTOOL=<objdump> -DLIBRARY=<dll> -DMACHINE=x86|x64 -DHEADER=<cmdp.h> -P check_dll_exports.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${TOOL} -p ${LIBRARY} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "${TOOL} -p ${LIBRARY} failed (${rc})")
endif()
set(gcc _ZN12ktCmdProcess6CreateEv _ZN12ktCmdProcess7ReleaseEv _ZN12ktCmdProcessD0Ev
        _ZN12ktCmdProcessD1Ev _ZN12ktCmdProcessD2Ev _ZTI12ktCmdProcess _ZTV12ktCmdProcess)
if(MACHINE STREQUAL "x64")
  set(microsoft "?Create@ktCmdProcess@@SAPEAV1@XZ" "?Release@ktCmdProcess@@QEAAXXZ"
                "??0ktCmdProcess@@IEAA@XZ" "??0ktCmdProcess@@QEAA@AEBV0@@Z"
                "??4ktCmdProcess@@QEAAAEAV0@AEBV0@@Z" "??1ktCmdProcess@@UEAA@XZ"
                "??_7ktCmdProcess@@6B@")
  set(added_microsoft "?GetFrameSize@ktCmdProcess@@QEAAHXZ"
                      "?SetFrameInPlace@ktCmdProcess@@QEAAX_N@Z"
                      "?SetSandbox@ktCmdProcess@@QEAA_NPEBUktSandboxSettings@@@Z"
                      "?GetSandboxLayers@ktCmdProcess@@QEAAHPEAH@Z")
else()
  set(microsoft "?Create@ktCmdProcess@@SAPAV1@XZ" "?Release@ktCmdProcess@@QAEXXZ"
                "??0ktCmdProcess@@IAE@XZ" "??0ktCmdProcess@@QAE@ABV0@@Z"
                "??4ktCmdProcess@@QAEAAV0@ABV0@@Z" "??1ktCmdProcess@@UAE@XZ" "??_7ktCmdProcess@@6B@")
  set(added_microsoft "?GetFrameSize@ktCmdProcess@@QAEHXZ"
                      "?SetFrameInPlace@ktCmdProcess@@QAEX_N@Z"
                      "?SetSandbox@ktCmdProcess@@QAE_NPBUktSandboxSettings@@@Z"
                      "?GetSandboxLayers@ktCmdProcess@@QAEHPAH@Z")
endif()
# Members added since, in both name sets, after every earlier ordinal.
set(added _ZN12ktCmdProcess12GetFrameSizeEv _ZN12ktCmdProcess15SetFrameInPlaceEb
          _ZN12ktCmdProcess10SetSandboxEPK17ktSandboxSettings _ZN12ktCmdProcess16GetSandboxLayersEPi
          ${added_microsoft})
file(STRINGS ${HEADER} c_lines REGEX "CMDP_CALL cmdp_[a-z_]+\\(")
foreach(line IN LISTS c_lines)
  string(REGEX MATCH "CMDP_CALL (cmdp_[a-z_]+)\\(" _ "${line}")
  list(APPEND added ${CMAKE_MATCH_1})
endforeach()
# Ordinals that hosts may link by and that must never move: the C interface's first release
# (17 to 41), then frames in place and the sandbox members in both name sets, then the C
# interface's sandbox setting and frames in place.
list(GET added_microsoft 1 ms_in_place)
list(GET added_microsoft 2 ms_set)
list(GET added_microsoft 3 ms_layers)
set(pinned cmdp_version 17 cmdp_last_exit 41
           _ZN12ktCmdProcess15SetFrameInPlaceEb 42 "${ms_in_place}" 43
           _ZN12ktCmdProcess10SetSandboxEPK17ktSandboxSettings 44
           _ZN12ktCmdProcess16GetSandboxLayersEPi 45 "${ms_set}" 46 "${ms_layers}" 47
           cmdp_set_sandbox 48 cmdp_sandbox_layers 49
           cmdp_set_frame_in_place 50)
# "[Ordinal/Name Pointer] Table" lines: "\t[   7] ?Create@ktCmdProcess@@SAPAV1@XZ", the number
# being the ordinal less the base (1).
set(row_re "[ \t]+\\[ *[0-9]+\\] [^\n]+\n")
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n((${row_re})+)" table "${dump}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" rows "${CMAKE_MATCH_1}")
list(LENGTH gcc gcc_count)
list(LENGTH microsoft microsoft_count)
math(EXPR first_added "${gcc_count} + ${microsoft_count}")
set(found "")
foreach(row IN LISTS rows)
  string(REGEX MATCH "\\[ *([0-9]+)\\] (.+)" _ "${row}")
  set(index ${CMAKE_MATCH_1})
  string(STRIP "${CMAKE_MATCH_2}" name)
  list(APPEND found "${name}")
  list(FIND gcc "${name}" at)
  list(FIND added "${name}" late)
  if(NOT late EQUAL -1 AND index LESS first_added)
    math(EXPR ordinal "${index} + 1")
    message(FATAL_ERROR "${name}, added later, is at ordinal ${ordinal}, among the first ones")
  endif()
  list(FIND pinned "${name}" pin)
  if(NOT pin EQUAL -1)
    math(EXPR pin "${pin} + 1")
    list(GET pinned ${pin} want)
    math(EXPR ordinal "${index} + 1")
    if(NOT ordinal EQUAL want)
      message(FATAL_ERROR "${name} is at ordinal ${ordinal}, not ${want}")
    endif()
  endif()
  if(NOT at EQUAL -1 AND NOT at EQUAL index)
    math(EXPR ordinal "${index} + 1")
    math(EXPR was "${at} + 1")
    message(FATAL_ERROR "${name} moved to ordinal ${ordinal} (was ${was})")
  endif()
endforeach()
set(expected ${gcc} ${microsoft} ${added})
set(missing ${expected})
list(REMOVE_ITEM missing ${found})
set(extra ${found})
list(REMOVE_ITEM extra ${expected})
if(missing OR extra)
  message(FATAL_ERROR "exports of ${LIBRARY}: missing [${missing}], unexpected [${extra}]")
endif()
list(LENGTH found n)
message(STATUS "${n} names exported: ${found}")
