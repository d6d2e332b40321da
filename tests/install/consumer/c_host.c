/* A C host built from the installed tree with pkg-config's flags alone: it launches the given
   child through cmdp.h and says which release it ran against. */
#include <stdio.h>

#include <cmdp.h>

int main(int argc, char** argv) {
  cmdp_controller* c;
  int rc;
  if (argc < 2) return 2;
  if (cmdp_version() != CMDP_VERSION) {
    printf("header %d, library %u\n", CMDP_VERSION, (unsigned)cmdp_version());
    return 1;
  }
  c = cmdp_create();
  if (c == NULL) return 1;
  rc = cmdp_set_child_path(c, argv[1]);
  if (rc == CMDP_OK) rc = cmdp_start(c);
  if (rc == CMDP_OK && cmdp_is_running(c) != 1) rc = -100;
  if (rc != CMDP_OK) printf("%d: %s\n", rc, cmdp_last_error_message());
  cmdp_release(c);
  if (rc == CMDP_OK) printf("c consumer %s ok\n", cmdp_version_string());
  return rc == CMDP_OK ? 0 : 1;
}
