/* What the C host test needs from its surroundings, in three forms: the C library (natively and
   with MinGW) and, for the host built as Microsoft's compiler builds one, kernel32 alone. */
#ifndef C_HOST_RT_H_
#define C_HOST_RT_H_

#include <stddef.h>
#include <stdint.h>

/* Writes text to standard output. */
void rt_out(const char* text);
/* Sets a variable of this process's environment, which children launched later inherit. */
void rt_setenv(const char* name, const char* value);
void rt_sleep_ms(uint32_t ms);
uint32_t rt_ticks_ms(void);
/* The folder of the running executable with a slash (or backslash) at its end, as UTF-8. */
void rt_self_dir(char* buf, size_t capacity);
/* The executable suffix of this platform: "" or ".exe". */
const char* rt_exe_suffix(void);
/* Ends the process with `code`. */
void rt_exit(int code);

/* Counters shared with the delivery thread: the compilers that build the host are GCC and clang. */
#define RT_LOAD(p) __atomic_load_n((p), __ATOMIC_SEQ_CST)
#define RT_STORE(p, v) __atomic_store_n((p), (v), __ATOMIC_SEQ_CST)
#define RT_ADD(p, v) __atomic_add_fetch((p), (v), __ATOMIC_SEQ_CST)

/* The test's own entry, called with the case's name. */
int host_main(const char* test_case);

#endif
