# Compiles misuse.cpp once for each case with Clang's thread-safety analysis as errors: the right
# use (case 0) must build, and each misuse must fail with its own diagnostic. Fails when the
# annotations stop reaching the analysis (a macro that expands to nothing, a lock class without
# its capability), which would leave every other build passing unchecked.
# -DCXX=<clang++> -DSOURCE_DIR=<src> -DHERE=<this folder>
set(cases
  "1|requires holding mutex 'p.third'"
  "2|must be acquired before"
  "3|requires holding mutex 'p.second' exclusively"
  "4|requires holding mutex 'p.second'"
  "5|calling function 'ThirdLocked' requires holding mutex 'p.third'"
  "6|acquiring mutex 'p.third' that is already held")
set(flags -std=c++17 -fsyntax-only -Wthread-safety -Wthread-safety-beta -Werror=thread-safety
          -Werror=thread-safety-beta -I${SOURCE_DIR})

execute_process(COMMAND ${CXX} ${flags} -DCASE=0 ${HERE}/misuse.cpp
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the right use of the locks does not build:\n${out}")
endif()

set(failures "")
foreach(entry IN LISTS cases)
  string(FIND "${entry}" "|" bar)
  string(SUBSTRING "${entry}" 0 ${bar} n)
  math(EXPR from "${bar} + 1")
  string(SUBSTRING "${entry}" ${from} -1 expected)
  execute_process(COMMAND ${CXX} ${flags} -DCASE=${n} ${HERE}/misuse.cpp
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(FIND "${out}" "${expected}" at)
  if(rc EQUAL 0 OR at EQUAL -1)
    string(APPEND failures "case ${n}: expected a failed build saying \"${expected}\", got (${rc}):\n${out}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
