/* The C host's surroundings from the C library: natively and with MinGW. */
#include "c_host_rt.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <time.h>
#include <unistd.h>
#endif

void rt_out(const char* text) {
  fputs(text, stdout);
  /* Flushed at once, so the text is not held in the buffer if the process ends abruptly. */
  fflush(stdout);
}

void rt_setenv(const char* name, const char* value) {
#if defined(_WIN32)
  SetEnvironmentVariableA(name, value);
#else
  setenv(name, value, 1);
#endif
}

void rt_sleep_ms(uint32_t ms) {
#if defined(_WIN32)
  Sleep(ms);
#else
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  /* The remainder keeps tv_nsec below one second: 1500 ms becomes 1 s and 500000000 ns. */
  ts.tv_nsec = (long)(ms % 1000) * 1000000L;
  nanosleep(&ts, NULL);
#endif
}

uint32_t rt_ticks_ms(void) {
#if defined(_WIN32)
  return GetTickCount();
#else
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  /* Wraps to 0 after 2^32 ms, about 49.7 days, as GetTickCount does, so compare two readings by
     unsigned subtraction. */
  return (uint32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
#endif
}

void rt_self_dir(char* buf, size_t capacity) {
  size_t n = 0;
  buf[0] = '\0';
#if defined(_WIN32)
  n = GetModuleFileNameA(NULL, buf, (DWORD)capacity);
  /* A truncated path returns capacity itself, which would put the NUL below past the buffer. */
  if (n == 0 || n >= capacity) {
    buf[0] = '\0';
    return;
  }
#else
  /* readlink writes no NUL, so one byte is held back for it. */
  ssize_t got = readlink("/proc/self/exe", buf, capacity - 1);
  if (got <= 0) return;
  n = (size_t)got;
#endif
  buf[n] = '\0';
  while (n > 0 && buf[n - 1] != '/' && buf[n - 1] != '\\') --n;
  /* Cuts after the last separator: "/a/b/host" leaves "/a/b/". */
  buf[n] = '\0';
}

const char* rt_exe_suffix(void) {
#if defined(_WIN32)
  return ".exe";
#else
  return "";
#endif
}

void rt_exit(int code) { exit(code); }

int main(int argc, char** argv) {
  if (argc < 2) {
    rt_out("usage: c_host CASE\n");
    return 2;
  }
  return host_main(argv[1]);
}
