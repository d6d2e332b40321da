# The layer rule, checked, in two parts.
#
# CHECK=os (the default): the public headers, the shared code above the platform seam
# (src/controller, src/capi, src/ipc, src/channel, src/child), the seam's own headers
# (src/platform/*.h) and its shared layer (src/platform/common) include no OS header and test no
# OS macro. Per-OS code lives in src/platform/posix and src/platform/win32, behind src/platform's
# headers.
#
# CHECK=includes: each folder includes only the folders the graph below lets it include, so no
# layer reaches up into one above it.
#
#   cmake -DROOT=<source tree> [-DCHECK=os|includes] -P check_layers.cmake
#
# Fails with one line per offence (file:line: text). Preprocessor lines only: a comment that
# names _WIN32 or a folder is not an offence.

cmake_minimum_required(VERSION 3.25)

if(NOT ROOT)
  message(FATAL_ERROR "check_layers: pass -DROOT=<source tree>")
endif()
if(NOT CHECK)
  set(CHECK os)
endif()

# Which folder may include which: "folder=the folders it may include" (each folder includes its
# own files too). A folder is a top folder of the tree, a folder of src/, or one of src/platform
# (the seam's headers are src/platform, each backend is its own). Read from the code as it is:
# the public headers and the seam's headers include nobody's; the shared layer includes the seam,
# the backends the seam and the shared layer's list of what they implement; the
# wrappers the seam; the channel (the protocol: its layouts, the ring's rule, the host's half) the
# wrappers, the seam and the public headers; the controller and the child library the channel
# and what it includes; the C interface the controller. Nothing includes the C interface, and the
# programs around the library (tools, examples) include the public headers alone. The benchmark
# reads the channel as the host does, and its pipe helpers (bench/support) are per-OS code of its
# own over the backends' helpers.
set(include_graph
  "include="
  "src/platform="
  "src/platform/common=src/platform"
  "src/platform/posix=src/platform src/platform/common"
  "src/platform/win32=src/platform src/platform/common"
  "src/ipc=src/platform"
  "src/channel=include src/ipc src/platform"
  "src/child=include src/channel src/ipc src/platform"
  "src/controller=include src/channel src/ipc src/platform"
  "src/capi=include src/controller src/channel src/platform"
  "tools=include"
  "examples=include"
  "bench=include src/channel src/platform src/platform/posix src/platform/win32"
  "fuzz=src/channel"
  "tests=include src/controller src/child src/channel src/ipc src/platform src/platform/posix src/platform/win32"
)
# Where a quoted include is looked for after the including file's own folder, in this order (the
# build's include paths), and the folders scanned. The layer check's own samples are left out.
set(include_roots src include tests)
set(include_scanned include src tests bench fuzz tools examples)
set(include_excluded tests/layers)

# The folder a file (relative to ROOT) belongs to, as the graph names folders.
function(layer_of path out)
  if(path MATCHES "^src/platform/([^/]+)/")
    set(folder "src/platform/${CMAKE_MATCH_1}")
  elseif(path MATCHES "^(src/[^/]+)/")
    set(folder "${CMAKE_MATCH_1}")
  elseif(path MATCHES "^([^/]+)/")
    set(folder "${CMAKE_MATCH_1}")
  else()
    set(folder "")
  endif()
  set(${out} "${folder}" PARENT_SCOPE)
endfunction()

if(CHECK STREQUAL "includes")
  foreach(entry ${include_graph})
    string(REGEX REPLACE "=.*$" "" from "${entry}")
    string(REGEX REPLACE "^[^=]*=" "" to "${entry}")
    string(REPLACE " " ";" to "${to}")
    set(allowed_${from} ${from} ${to})
    list(APPEND graph_folders ${from})
  endforeach()
  set(offences "")
  set(checked 0)
  foreach(top ${include_scanned})
    if(NOT IS_DIRECTORY ${ROOT}/${top})
      continue()
    endif()
    file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/${top}/*.h ${ROOT}/${top}/*.hpp
         ${ROOT}/${top}/*.c ${ROOT}/${top}/*.cc ${ROOT}/${top}/*.cpp ${ROOT}/${top}/*.inl)
    foreach(f ${files})
      set(skip OFF)
      foreach(d ${include_excluded})
        string(FIND "${f}" "${d}/" at)
        if(at EQUAL 0)
          set(skip ON)
        endif()
      endforeach()
      if(skip)
        continue()
      endif()
      math(EXPR checked "${checked} + 1")
      layer_of("${f}" from)
      get_filename_component(dir "${f}" DIRECTORY)
      file(STRINGS ${ROOT}/${f} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
      foreach(line IN LISTS includes)
        if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"]")
          continue()
        endif()
        set(quote "${CMAKE_MATCH_1}")
        set(target "${CMAKE_MATCH_2}")
        # Resolved as the compiler does: beside the file first (quoted includes), then on the
        # include paths. What resolves to none of ours (a system or a library header) is left.
        set(candidates "")
        if(quote STREQUAL "\"")
          list(APPEND candidates "${dir}/${target}")
        endif()
        foreach(r ${include_roots})
          list(APPEND candidates "${r}/${target}")
        endforeach()
        set(found "")
        foreach(c ${candidates})
          if(NOT found AND EXISTS ${ROOT}/${c} AND NOT IS_DIRECTORY ${ROOT}/${c})
            get_filename_component(found "${ROOT}/${c}" ABSOLUTE)
            file(RELATIVE_PATH found ${ROOT} ${found})
          endif()
        endforeach()
        if(NOT found)
          continue()
        endif()
        layer_of("${found}" to)
        if(to STREQUAL from)
          continue()
        endif()
        if(NOT from IN_LIST graph_folders)
          list(APPEND offences "${f}: ${from} is not in the include graph: ${line}")
        elseif(NOT to IN_LIST allowed_${from})
          # The line number, for the one line being reported.
          file(READ ${ROOT}/${f} content)
          string(FIND "${content}" "${line}" at)
          string(SUBSTRING "${content}" 0 ${at} before)
          string(REGEX MATCHALL "\n" breaks "${before}")
          list(LENGTH breaks n)
          math(EXPR n "${n} + 1")
          list(APPEND offences "${f}:${n}: ${from} includes ${to} (${found}): ${line}")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(checked EQUAL 0)
    message(FATAL_ERROR "check_layers: no source files found under ${ROOT}")
  endif()
  if(offences)
    list(LENGTH offences count)
    string(REPLACE ";" "\n" text "${offences}")
    message(FATAL_ERROR "check_layers: includes against the layer graph (${count}):\n${text}\n"
            "A folder includes only the folders the graph at the top of "
            "tests/layers/check_layers.cmake names for it: move the code down, or change the "
            "graph if the layers themselves change.")
  endif()
  message(STATUS "check_layers: ${checked} files checked, every include within the graph")
  return()
endif()

set(layers include src/controller src/capi src/ipc src/channel src/child src/platform/common)
# Folders whose own headers are checked, without their subfolders (the backends).
set(seam src/platform)

# What may stay, and why. Folders left out of the check altogether:
#   src/controller/win32   the DLL's Microsoft-ABI face and its export list: built for the
#                          i686 DLL alone, it guards itself with the compiler's own macros
set(excluded_dirs src/controller/win32)
# Files allowed a number of OS conditionals, no more:
#   include/cmdProcess.h   the export macro and the calling-convention macro: 2
#   include/cmdp.h         the export and calling-convention macros, in one test: 1
set(allowed_conditionals "include/cmdProcess.h=2" "include/cmdp.h=1")

# OS macros, as whole words.
set(os_macro "(^|[^A-Za-z0-9_])(_WIN32|_WIN64|WIN32|_WINDOWS|__linux__|__linux|linux|__gnu_linux__|__APPLE__|__MACH__|__unix__|__unix|unix|__FreeBSD__|__NetBSD__|__OpenBSD__|__CYGWIN__|__MINGW32__|__MINGW64__|_POSIX_VERSION)([^A-Za-z0-9_]|$)")
# OS headers: what an #include names, as written (a header of ours always has a folder:
# "platform/process.h" is not <process.h>).
set(os_header_dirs "^(sys|linux|asm|asm-generic|bits|mach|mach-o|arpa|netinet|net|libkern|dispatch|CoreFoundation)/")
set(os_header_files "^(windows|winsock|winsock2|ws2tcpip|winbase|windef|winnt|winuser|winerror|wincon|synchapi|processthreadsapi|handleapi|memoryapi|psapi|tlhelp32|shellapi|shlobj|objbase|ntdef|ntstatus|winternl|process|io|direct|conio|unistd|pthread|fcntl|dlfcn|semaphore|sched|spawn|poll|termios|dirent|pwd|grp|syslog|strings|libgen|netdb|aio|mqueue|malloc|alloca)\\.h$")

foreach(d ${excluded_dirs})
  if(NOT IS_DIRECTORY ${ROOT}/${d})
    message(WARNING "check_layers: ${d} is gone; take it off the exclusions")
  endif()
endforeach()

set(offences "")
set(checked 0)
foreach(layer ${layers} ${seam})
  if(NOT IS_DIRECTORY ${ROOT}/${layer})
    message(FATAL_ERROR "check_layers: ${layer} is missing from ${ROOT}")
  endif()
  if(layer IN_LIST seam)
    file(GLOB files RELATIVE ${ROOT} ${ROOT}/${layer}/*.h)
  else()
    file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/${layer}/*.h ${ROOT}/${layer}/*.hpp
         ${ROOT}/${layer}/*.c ${ROOT}/${layer}/*.cc ${ROOT}/${layer}/*.cpp ${ROOT}/${layer}/*.inl)
  endif()
  foreach(f ${files})
    set(skip OFF)
    foreach(d ${excluded_dirs})
      string(FIND "${f}" "${d}/" at)
      if(at EQUAL 0)
        set(skip ON)
      endif()
    endforeach()
    if(skip)
      continue()
    endif()
    math(EXPR checked "${checked} + 1")
    set(allowance 0)
    foreach(a ${allowed_conditionals})
      string(REPLACE "=" ";" pair "${a}")
      list(GET pair 0 af)
      list(GET pair 1 an)
      if(af STREQUAL f)
        set(allowance ${an})
      endif()
    endforeach()
    set(conditionals 0)
    set(conditional_lines "")
    # One list element a line. Brackets, backslashes and semicolons would change how CMake splits
    # the list, so they are swapped for placeholders first (no directive the check reads needs
    # them).
    file(READ ${ROOT}/${f} content)
    string(REPLACE "\\" "<bs>" content "${content}")
    string(REPLACE ";" "<sc>" content "${content}")
    string(REPLACE "[" "<lb>" content "${content}")
    string(REPLACE "]" "<rb>" content "${content}")
    string(REPLACE "\n" ";" lines "${content}")
    set(n 0)
    foreach(line IN LISTS lines)
      math(EXPR n "${n} + 1")
      if(NOT line MATCHES "^[ \t]*#")
        continue()
      endif()
      # Drop a trailing // comment; what is left is the directive.
      string(REGEX REPLACE "//.*$" "" directive "${line}")
      if(directive MATCHES "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"]")
        set(target "${CMAKE_MATCH_1}")
        if(target MATCHES "${os_header_dirs}" OR target MATCHES "${os_header_files}")
          list(APPEND offences "${f}:${n}: OS header: ${line}")
        endif()
      elseif(directive MATCHES "^[ \t]*#[ \t]*(if|ifdef|ifndef|elif|elifdef|elifndef)([^A-Za-z0-9_]|$)")
        if(directive MATCHES "${os_macro}")
          math(EXPR conditionals "${conditionals} + 1")
          list(APPEND conditional_lines "${f}:${n}: OS conditional: ${line}")
        endif()
      endif()
    endforeach()
    if(conditionals GREATER allowance)
      list(APPEND offences ${conditional_lines})
      if(allowance GREATER 0)
        list(APPEND offences "${f}: ${conditionals} OS conditionals where ${allowance} are allowed")
      endif()
    endif()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "check_layers: no source files found under ${ROOT}")
endif()
if(offences)
  list(LENGTH offences count)
  string(REPLACE ";" "\n" text "${offences}")
  message(FATAL_ERROR "check_layers: OS code above the platform seam (${count}):\n${text}\n"
          "Per-OS code belongs in src/platform/posix or src/platform/win32, behind a header of "
          "src/platform.")
endif()
message(STATUS "check_layers: ${checked} files checked, none with OS code")
