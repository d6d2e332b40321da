/* A host in plain C99 that drives every call of cmdp.h against the test child. The same source
   runs natively, under Wine built by MinGW, and under Wine built by clang as Microsoft's compiler
   builds a program (no C runtime there: c_host_rt.h is all it has). One case a run. */
#include "cmdp.h"
#include "c_host_rt.h"

/* The test child's frames (testchild_frames.h): byte j of frame k is (k * 131 + j) & 0xff. */
static int frame_is(uint32_t k, const unsigned char* frame, size_t size) {
  size_t j;
  for (j = 0; j < size; ++j) {
    if (frame[j] != (unsigned char)((k * 131u + j) & 0xffu)) return 0;
  }
  return 1;
}

static int failures = 0;

/* 32-bit arithmetic: the Microsoft-mode host has no runtime for 64-bit division on x86. */
static void out_int(long long value) {
  char buf[24];
  int i = 23;
  long v = (long)value;
  int negative = v < 0;
  unsigned long u = negative ? (unsigned long)(-(v + 1)) + 1u : (unsigned long)v;
  buf[i] = '\0';
  do {
    buf[--i] = (char)('0' + (int)(u % 10u));
    u /= 10u;
  } while (u != 0 && i > 1);
  if (negative) buf[--i] = '-';
  rt_out(buf + i);
}

static void check(int ok, const char* what, long long got, int line) {
  if (ok) return;
  ++failures;
  rt_out("FAILED line ");
  out_int(line);
  rt_out(": ");
  rt_out(what);
  rt_out(" (got ");
  out_int(got);
  rt_out("; last error: ");
  rt_out(cmdp_last_error_message());
  rt_out(")\n");
}
#define CHECK(cond, got) check((cond) ? 1 : 0, #cond, (long long)(got), __LINE__)
#define CHECK_RC(call, want)                       \
  do {                                             \
    int rc_ = (call);                              \
    check(rc_ == (want), #call " == " #want, rc_, __LINE__); \
  } while (0)

static size_t str_len(const char* s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

static void str_cat(char* dst, size_t capacity, const char* src) {
  size_t n = str_len(dst);
  while (*src != '\0' && n + 1 < capacity) dst[n++] = *src++;
  dst[n] = '\0';
}

static void child_path(char* buf, size_t capacity) {
  rt_self_dir(buf, capacity);
  str_cat(buf, capacity, "cmdp_testchild");
  str_cat(buf, capacity, rt_exe_suffix());
}

/* What the callbacks saw, shared with the delivery thread. */
struct seen {
  int frames;
  int bad_frames;
  int out_of_order;
  int last_k;
  int ready;
  int lost;
  int finished;
  int progress;
  int lost_how;
  int lost_value;
  int lost_killed;
  int wrong_user;
  int block;        /* while 1, the frame callback waits */
  int in_callback;  /* the frame callback is waiting */
  int release_rc;   /* what cmdp_release said from inside a callback */
  int command_at;   /* >= 0: the frame of that number issues cmdp_set_value from its callback */
  int command_rc;   /* what it said */
  int ready_at_first; /* READY events seen when the first frame came */
  int slow_ms;        /* each frame callback takes this long */
  cmdp_controller* controller;
};

static void CMDP_CALL on_frame(void* user, const void* frame, size_t size, int32_t arg1,
                               int32_t arg2, int32_t progress) {
  struct seen* s = (struct seen*)user;
  if (s == 0) return;
  if (RT_LOAD(&s->frames) == 0) {
    /* The callback's own controller cannot be released from here. */
    RT_STORE(&s->release_rc, cmdp_release(s->controller));
    RT_STORE(&s->ready_at_first, RT_LOAD(&s->ready));
  }
  if (arg1 == RT_LOAD(&s->command_at)) {
    RT_STORE(&s->command_rc, cmdp_set_value(s->controller, 5));
  }
  if ((size_t)arg2 != size || arg1 != progress || !frame_is((uint32_t)arg1, frame, size)) {
    RT_ADD(&s->bad_frames, 1);
  }
  if (arg1 <= RT_LOAD(&s->last_k)) RT_ADD(&s->out_of_order, 1);
  RT_STORE(&s->last_k, arg1);
  if (RT_LOAD(&s->block)) {
    RT_STORE(&s->in_callback, 1);
    while (RT_LOAD(&s->block)) rt_sleep_ms(1);
  }
  if (RT_LOAD(&s->slow_ms) > 0) rt_sleep_ms((uint32_t)RT_LOAD(&s->slow_ms));
  RT_ADD(&s->frames, 1);
}

static void CMDP_CALL on_event(void* user, const cmdp_event* event) {
  struct seen* s = (struct seen*)user;
  if (s == 0) return;
  switch (event->type) {
    case CMDP_EVENT_READY: RT_ADD(&s->ready, 1); break;
    case CMDP_EVENT_FINISHED: RT_ADD(&s->finished, 1); break;
    case CMDP_EVENT_PROGRESS: RT_ADD(&s->progress, 1); break;
    case CMDP_EVENT_LOST:
      RT_STORE(&s->lost_how, event->exit.how);
      RT_STORE(&s->lost_value, event->exit.value);
      RT_STORE(&s->lost_killed, event->exit.killed);
      RT_ADD(&s->lost, 1);
      break;
    default: RT_ADD(&s->wrong_user, 1); break;
  }
}

/* Polls `*counter` until it reaches `want` or `limit_ms` passes. */
static int wait_for(int* counter, int want, uint32_t limit_ms) {
  uint32_t begin = rt_ticks_ms();
  while (RT_LOAD(counter) < want) {
    if (rt_ticks_ms() - begin > limit_ms) return 0;
    rt_sleep_ms(5);
  }
  return 1;
}

static cmdp_controller* make(struct seen* s, int with_child) {
  char path[1024];
  cmdp_controller* c = cmdp_create();
  CHECK(c != 0, 0);
  if (c == 0) rt_exit(1);
  if (s != 0) {
    s->controller = c;
    s->last_k = -1;
    s->release_rc = 1;
    s->command_at = -1;
    s->command_rc = 1;
    CHECK_RC(cmdp_set_frame_callback(c, on_frame, s), CMDP_OK);
    CHECK_RC(cmdp_set_event_callback(c, on_event, s), CMDP_OK);
  }
  if (with_child) {
    child_path(path, sizeof(path));
    CHECK_RC(cmdp_set_child_path(c, path), CMDP_OK);
  }
  return c;
}

/* The calls that need no child, and every code's name. */
static void case_basics(void) {
  static const int codes[] = {CMDP_OK,
                              CMDP_E_INVALID_ARGUMENT,
                              CMDP_E_NO_SUCH_CHILD,
                              CMDP_E_NOT_EXECUTABLE,
                              CMDP_E_LAUNCH_FAILED,
                              CMDP_E_NO_CHILD_UP,
                              CMDP_E_NOT_ACKNOWLEDGED,
                              CMDP_E_CHILD_LOST,
                              CMDP_E_IN_CALLBACK,
                              CMDP_E_RELEASING,
                              CMDP_E_NOT_STARTED,
                              CMDP_E_NOT_SENT,
                              CMDP_E_NO_MEMORY};
  const char* unknown = cmdp_strerror(12345);
  const char* v = cmdp_version_string();
  cmdp_exit exit;
  cmdp_frame_counts counts;
  cmdp_error_info info;
  cmdp_controller* c;
  size_t i;

  CHECK(cmdp_version() == CMDP_VERSION, cmdp_version());
  CHECK(v[0] == '0' + CMDP_VERSION_MAJOR && v[1] == '.', 0);
  for (i = 0; i < sizeof(codes) / sizeof(codes[0]); ++i) {
    const char* text = cmdp_strerror(codes[i]);
    CHECK(text != 0 && text[0] != '\0' && text != unknown, codes[i]);
  }
  CHECK_RC(cmdp_release(0), CMDP_OK);
  CHECK_RC(cmdp_run(0), CMDP_E_INVALID_ARGUMENT);
  CHECK(cmdp_last_error(&info) == CMDP_E_INVALID_ARGUMENT && info.code == CMDP_E_INVALID_ARGUMENT,
        info.code);
  CHECK(str_len(cmdp_last_error_message()) > 0, 0);

  c = make(0, 0);
  CHECK(cmdp_state(c) == CMDP_STATE_IDLE, cmdp_state(c));
  CHECK(cmdp_progress(c) == 0, cmdp_progress(c));
  CHECK(cmdp_is_running(c) == 0, cmdp_is_running(c));
  CHECK_RC(cmdp_last_exit(c, &exit), CMDP_OK);
  CHECK(exit.how == CMDP_EXIT_UNKNOWN, exit.how);
  CHECK_RC(cmdp_frame_stats(c, &counts), CMDP_OK);
  CHECK(counts.delivered == 0 && counts.dropped == 0, counts.delivered);
  /* No child is kept before open or run: the commands say so at once. */
  CHECK_RC(cmdp_set_value(c, 3), CMDP_E_NOT_STARTED);
  CHECK_RC(cmdp_set_flag(c, 1), CMDP_E_NOT_STARTED);
  CHECK_RC(cmdp_seek(c, 1), CMDP_E_NOT_STARTED);
  CHECK_RC(cmdp_pause(c), CMDP_E_NOT_STARTED);
  CHECK_RC(cmdp_stop(c), CMDP_E_NOT_STARTED);
  CHECK_RC(cmdp_probe(c), CMDP_E_NOT_STARTED);
  CHECK(cmdp_last_error(&info) == CMDP_E_NOT_STARTED && info.command == CMDP_CMD_PROBE,
        info.command);
  CHECK_RC(cmdp_set_frame_queue(c, 0), CMDP_E_INVALID_ARGUMENT);
  CHECK_RC(cmdp_set_frame_queue(c, CMDP_FRAME_QUEUE_MAX + 1), CMDP_E_INVALID_ARGUMENT);
  CHECK_RC(cmdp_set_frame_queue(c, CMDP_FRAME_QUEUE_MAX), CMDP_OK);
  CHECK_RC(cmdp_set_child_path(c, "bad\xC3("), CMDP_E_INVALID_ARGUMENT);
  CHECK_RC(cmdp_set_child_path(c, "\xED\xA0\x80"), CMDP_E_INVALID_ARGUMENT); /* a surrogate */
  CHECK_RC(cmdp_set_frame_callback(c, 0, 0), CMDP_OK);
  CHECK_RC(cmdp_set_event_callback(c, 0, 0), CMDP_OK);
  CHECK_RC(cmdp_release(c), CMDP_OK);
}

/* A child that is not there, or not executable, is said to be that at once. */
static void case_missing(void) {
  char path[1024];
  cmdp_controller* c = make(0, 0);
  uint32_t begin = rt_ticks_ms();
  CHECK_RC(cmdp_open(c, "x", 0, 0), CMDP_E_NO_SUCH_CHILD); /* no path set */
  rt_self_dir(path, sizeof(path));
  str_cat(path, sizeof(path), "no_such_child");
  str_cat(path, sizeof(path), rt_exe_suffix());
  CHECK_RC(cmdp_set_child_path(c, path), CMDP_OK);
  CHECK_RC(cmdp_open(c, "x", 0, 0), CMDP_E_NO_SUCH_CHILD);
  CHECK_RC(cmdp_run(c), CMDP_E_NO_SUCH_CHILD);
  CHECK_RC(cmdp_start(c), CMDP_E_NO_SUCH_CHILD);
  /* A folder exists but cannot be executed, on every platform. */
  rt_self_dir(path, sizeof(path));
  CHECK_RC(cmdp_set_child_path(c, path), CMDP_OK);
  CHECK_RC(cmdp_run(c), CMDP_E_NOT_EXECUTABLE);
  CHECK_RC(cmdp_open(c, "x", 0, 0), CMDP_E_NOT_EXECUTABLE);
  CHECK(rt_ticks_ms() - begin < 1000, rt_ticks_ms() - begin);
  CHECK(cmdp_is_running(c) == 0, 1);
  CHECK_RC(cmdp_release(c), CMDP_OK);
}

/* Frames arrive whole, in order, with their size, off the channel's lock; every command works. */
static void case_frames(void) {
  static struct seen s;
  cmdp_frame_counts counts;
  cmdp_controller* c;
  char big[400];
  int i;
  rt_setenv("CMDP_TC_FRAMES", "40");
  rt_setenv("CMDP_TC_FRAME_SIZE", "1000");
  c = make(&s, 1);
  CHECK_RC(cmdp_set_frame_queue(c, CMDP_FRAME_QUEUE_MAX), CMDP_OK);
  CHECK_RC(cmdp_start(c), CMDP_OK);
  CHECK(cmdp_is_running(c) == 1, 0);
  CHECK(wait_for(&s.ready, 1, 10000), s.ready);
  CHECK_RC(cmdp_open(c, "input", 7, 9), CMDP_OK);
  for (i = 0; i < 399; ++i) big[i] = 'a';
  big[399] = '\0';
  CHECK_RC(cmdp_open(c, big, 0, 0), CMDP_E_INVALID_ARGUMENT);
  CHECK_RC(cmdp_open(c, "\xC3", 0, 0), CMDP_E_INVALID_ARGUMENT);
  CHECK_RC(cmdp_run(c), CMDP_OK);
  CHECK(cmdp_state(c) == CMDP_STATE_RUNNING, cmdp_state(c));
  CHECK_RC(cmdp_run(c), CMDP_OK); /* already running: nothing sent */
  CHECK(wait_for(&s.frames, 40, 20000), s.frames);
  CHECK(s.bad_frames == 0 && s.out_of_order == 0, s.bad_frames);
  CHECK(RT_LOAD(&s.release_rc) == CMDP_E_IN_CALLBACK, s.release_rc);
  CHECK_RC(cmdp_frame_stats(c, &counts), CMDP_OK);
  CHECK(counts.delivered == 40 && counts.dropped == 0, counts.dropped);
  CHECK(cmdp_progress(c) == 39, cmdp_progress(c));
  CHECK_RC(cmdp_pause(c), CMDP_OK);
  CHECK(cmdp_state(c) == CMDP_STATE_PAUSED, cmdp_state(c));
  CHECK_RC(cmdp_seek(c, 5), CMDP_OK);
  CHECK_RC(cmdp_set_flag(c, 1), CMDP_OK);
  CHECK_RC(cmdp_set_value(c, 42), CMDP_OK);
  CHECK_RC(cmdp_probe(c), CMDP_OK);
  CHECK_RC(cmdp_stop(c), CMDP_OK);
  CHECK(cmdp_state(c) == CMDP_STATE_STOPPED, cmdp_state(c));
  CHECK(s.lost == 0 && s.wrong_user == 0, s.lost);
  CHECK_RC(cmdp_release(c), CMDP_OK);
}

/* Frames in place: whole and in order on the channel's own thread, after the events before
   them, none dropped; a command from the callback is acknowledged; no release from there. */
static void case_in_place(void) {
  static struct seen s;
  cmdp_frame_counts counts;
  cmdp_controller* c;
  rt_setenv("CMDP_TC_FRAMES", "40");
  rt_setenv("CMDP_TC_FRAME_SIZE", "70000");
  c = make(&s, 1);
  CHECK_RC(cmdp_set_frame_in_place(c, 1), CMDP_OK);
  /* Bypassed: a callback slower than the child, which would overflow a queue of one frame,
     holds the child instead, and nothing is dropped. */
  CHECK_RC(cmdp_set_frame_queue(c, 1), CMDP_OK);
  RT_STORE(&s.slow_ms, 5);
  s.command_at = 7;
  CHECK_RC(cmdp_open(c, "input", 0, 0), CMDP_OK);
  CHECK_RC(cmdp_run(c), CMDP_OK);
  CHECK(wait_for(&s.frames, 40, 30000), s.frames);
  CHECK(s.bad_frames == 0 && s.out_of_order == 0, s.bad_frames);
  CHECK(RT_LOAD(&s.ready_at_first) == 1, s.ready_at_first);
  CHECK(RT_LOAD(&s.release_rc) == CMDP_E_IN_CALLBACK, s.release_rc);
  CHECK(RT_LOAD(&s.command_rc) == CMDP_OK, s.command_rc);
  CHECK_RC(cmdp_frame_stats(c, &counts), CMDP_OK);
  CHECK(counts.delivered == 40 && counts.dropped == 0, counts.dropped);
  /* And back to copies, through the queue. */
  CHECK_RC(cmdp_set_frame_in_place(c, 0), CMDP_OK);
  CHECK_RC(cmdp_stop(c), CMDP_OK);
  CHECK_RC(cmdp_run(c), CMDP_OK);
  CHECK(wait_for(&s.frames, 41, 30000), s.frames);
  CHECK_RC(cmdp_set_frame_in_place(0, 1), CMDP_E_INVALID_ARGUMENT);
  CHECK_RC(cmdp_release(c), CMDP_OK);
}

/* A host that does not take its frames: memory stays bounded (the oldest frames are dropped and
   counted) and commands are served while the frame callback is held. */
static void case_slow_host(void) {
  static struct seen s;
  cmdp_frame_counts counts;
  cmdp_controller* c;
  uint32_t begin;
  rt_setenv("CMDP_TC_FRAMES", "30");
  rt_setenv("CMDP_TC_FRAME_SIZE", "4096");
  s.block = 1;
  c = make(&s, 1);
  CHECK_RC(cmdp_set_frame_queue(c, 2), CMDP_OK);
  CHECK_RC(cmdp_open(c, "input", 0, 0), CMDP_OK);
  CHECK_RC(cmdp_run(c), CMDP_OK);
  CHECK(wait_for(&s.in_callback, 1, 10000), s.in_callback);
  /* The worker goes on taking frames while the host sits in its callback. */
  begin = rt_ticks_ms();
  while (cmdp_progress(c) != 29 && rt_ticks_ms() - begin < 20000) rt_sleep_ms(5);
  CHECK(cmdp_progress(c) == 29, cmdp_progress(c));
  CHECK_RC(cmdp_probe(c), CMDP_OK);
  CHECK_RC(cmdp_pause(c), CMDP_OK);
  CHECK_RC(cmdp_seek(c, 3), CMDP_OK); /* paused: nothing more is published */
  RT_STORE(&s.block, 0);
  /* One frame in the callback, the two newest in the queue, the rest dropped. */
  CHECK(wait_for(&s.frames, 3, 10000), s.frames);
  rt_sleep_ms(100);
  CHECK_RC(cmdp_frame_stats(c, &counts), CMDP_OK);
  CHECK(counts.delivered == 3 && counts.dropped == 27, counts.delivered);
  CHECK(s.frames == 3 && s.last_k == 29 && s.bad_frames == 0, s.last_k);
  CHECK_RC(cmdp_release(c), CMDP_OK);
}

/* A child that ends while a command waits: the wait ends early and says how the child ended. */
static void case_lost(void) {
  static struct seen s;
  cmdp_error_info info;
  cmdp_exit exit;
  cmdp_controller* c;
  rt_setenv("CMDP_TC_CRASH", "on_cmd:11"); /* exit code 70 on run */
  c = make(&s, 1);
  CHECK_RC(cmdp_open(c, "input", 0, 0), CMDP_OK);
  CHECK_RC(cmdp_run(c), CMDP_E_CHILD_LOST);
  CHECK(cmdp_last_error(&info) == CMDP_E_CHILD_LOST, info.code);
  CHECK(info.command == CMDP_CMD_RUN, info.command);
  CHECK(info.waited_ms < 4000, info.waited_ms);
  CHECK(info.exit.how == CMDP_EXIT_CODE && info.exit.value == 70, info.exit.value);
  CHECK(wait_for(&s.lost, 1, 10000), s.lost);
  CHECK(s.lost_how == CMDP_EXIT_CODE && s.lost_value == 70 && s.lost_killed == 0, s.lost_value);
  CHECK_RC(cmdp_last_exit(c, &exit), CMDP_OK);
  CHECK(exit.how == CMDP_EXIT_CODE && exit.value == 70, exit.value);
  CHECK_RC(cmdp_release(c), CMDP_OK);
}

/* A command the child does not acknowledge: which one, and how long it waited; the child
   terminated for it is reported lost, terminated by the controller. */
static void case_no_ack(void) {
  static struct seen s;
  cmdp_error_info info;
  cmdp_controller* c;
  rt_setenv("CMDP_TC_NO_ACK", "12"); /* pause */
  c = make(&s, 1);
  CHECK_RC(cmdp_open(c, "input", 0, 0), CMDP_OK);
  CHECK_RC(cmdp_pause(c), CMDP_E_NOT_ACKNOWLEDGED);
  CHECK(cmdp_last_error(&info) == CMDP_E_NOT_ACKNOWLEDGED, info.code);
  CHECK(info.command == CMDP_CMD_PAUSE && info.waited_ms >= 900, info.waited_ms);
  CHECK(wait_for(&s.lost, 1, 10000), s.lost);
  CHECK(s.lost_killed == 1, s.lost_killed);
#if defined(_WIN32)
  CHECK(s.lost_how == CMDP_EXIT_CODE, s.lost_how);
#else
  CHECK(s.lost_how == CMDP_EXIT_SIGNAL && s.lost_value == 9, s.lost_value);
#endif
  /* The replacement is up and answers. */
  CHECK(wait_for(&s.ready, 2, 15000), s.ready);
  CHECK_RC(cmdp_probe(c), CMDP_OK);
  CHECK_RC(cmdp_release(c), CMDP_OK);
}

/* Children that leave at once: no success, and the reason says how they ended, in a few seconds.
   A child counts as up once it has run for a second; one whose start takes about that long
   (under Wine) may count as up and be lost at the first command instead. */
static void case_no_child_up(void) {
  cmdp_error_info info;
  cmdp_controller* c;
  uint32_t begin;
  int rc;
  rt_setenv("CMDP_TC_CRASH", "start");
  c = make(0, 1);
  begin = rt_ticks_ms();
  rc = cmdp_open(c, "input", 0, 0);
  CHECK(rc == CMDP_E_NO_CHILD_UP || rc == CMDP_E_CHILD_LOST, rc);
  CHECK(rt_ticks_ms() - begin < 15000, rt_ticks_ms() - begin);
  CHECK(cmdp_last_error(&info) == rc, info.code);
  CHECK(info.exit.how == CMDP_EXIT_CODE && info.exit.value == 70, info.exit.value);
#if !defined(_WIN32)
  CHECK(rc == CMDP_E_NO_CHILD_UP, rc);
#endif
  rc = cmdp_run(c);
  CHECK(rc == CMDP_E_NO_CHILD_UP || rc == CMDP_E_CHILD_LOST, rc);
  CHECK_RC(cmdp_release(c), CMDP_OK);
}

/* The sandbox: its settings are checked, and a child launched in it (what the system allows)
   serves frames and commands, and says which layers it got. */
static void case_sandbox(void) {
  static struct seen s;
  char path[1024], missing[1024];
  const char* grants[2];
  cmdp_sandbox box;
  cmdp_controller* c;
  int32_t layers = -1, refused = -1;
  rt_setenv("CMDP_TC_FRAMES", "20");
  rt_setenv("CMDP_TC_FRAME_SIZE", "1000");
  c = make(&s, 1);
  child_path(path, sizeof(path));
  rt_self_dir(missing, sizeof(missing));
  str_cat(missing, sizeof(missing), "no_such_grant");
  CHECK_RC(cmdp_sandbox_layers(c, &layers, &refused), CMDP_OK);
  CHECK(layers == 0 && refused == 0, layers);
  CHECK_RC(cmdp_sandbox_layers(c, 0, 0), CMDP_E_INVALID_ARGUMENT);
  box.mode = 7;
  box.memory_mib = 0;
  box.descriptors = 0;
  box.cpu_seconds = 0;
  box.processes = 0;
  box.grant_count = 0;
  box.grants = 0;
  CHECK_RC(cmdp_set_sandbox(c, &box), CMDP_E_INVALID_ARGUMENT);
  box.mode = CMDP_SANDBOX_ALLOWED;
  box.cpu_seconds = -1;
  CHECK_RC(cmdp_set_sandbox(c, &box), CMDP_E_INVALID_ARGUMENT);
  box.cpu_seconds = 0;
  box.grant_count = 1;
  CHECK_RC(cmdp_set_sandbox(c, &box), CMDP_E_INVALID_ARGUMENT); /* a count without grants */
  grants[0] = "bad\xC3(";
  box.grants = grants;
  CHECK_RC(cmdp_set_sandbox(c, &box), CMDP_E_INVALID_ARGUMENT);
  grants[0] = missing;
  CHECK_RC(cmdp_set_sandbox(c, &box), CMDP_E_INVALID_ARGUMENT);
  CHECK(str_len(cmdp_last_error_message()) > 0, 0);
  CHECK_RC(cmdp_set_sandbox(c, 0), CMDP_OK);
  grants[0] = path;
  grants[1] = path;
  box.grant_count = 2;
  CHECK_RC(cmdp_set_sandbox(c, &box), CMDP_OK);
  CHECK_RC(cmdp_open(c, "input", 0, 0), CMDP_OK);
  CHECK_RC(cmdp_run(c), CMDP_OK);
  CHECK(wait_for(&s.frames, 20, 20000), RT_LOAD(&s.frames));
  CHECK(RT_LOAD(&s.bad_frames) == 0 && RT_LOAD(&s.out_of_order) == 0, RT_LOAD(&s.bad_frames));
  CHECK_RC(cmdp_probe(c), CMDP_OK);
  CHECK_RC(cmdp_sandbox_layers(c, &layers, 0), CMDP_OK);
  CHECK_RC(cmdp_sandbox_layers(c, &layers, &refused), CMDP_OK);
  CHECK(layers != 0 && (layers & refused) == 0, layers);
  CHECK(RT_LOAD(&s.lost) == 0 && RT_LOAD(&s.wrong_user) == 0, RT_LOAD(&s.lost));
  CHECK_RC(cmdp_release(c), CMDP_OK);
}

int host_main(const char* test_case) {
  static const struct {
    const char* name;
    void (*run)(void);
  } cases[] = {{"basics", case_basics},   {"missing", case_missing},
               {"frames", case_frames},   {"slow_host", case_slow_host},
               {"lost", case_lost},       {"no_ack", case_no_ack},
               {"no_child_up", case_no_child_up}, {"sandbox", case_sandbox},
               {"in_place", case_in_place}};
  size_t i, j;
  for (i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const char* a = cases[i].name;
    for (j = 0; a[j] != '\0' && a[j] == test_case[j]; ++j) {
    }
    if (a[j] != '\0' || test_case[j] != '\0') continue;
    cases[i].run();
    rt_out(failures == 0 ? "PASSED " : "FAILED ");
    rt_out(test_case);
    rt_out("\n");
    return failures == 0 ? 0 : 1;
  }
  rt_out("no such case: ");
  rt_out(test_case);
  rt_out("\n");
  return 3;
}
