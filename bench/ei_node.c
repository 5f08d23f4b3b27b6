/*
 * The anchor of bench/node.js: a C node built with Erlang's own C node
 * library (erl_interface's ei), making the same round trips the JavaScript
 * node makes. It sends {self(), Term} to the echo process of the peer
 * (bench/node_peer.erl), waits for Term back, and prints how many round
 * trips per second it made.
 *
 *   ei_node NAME COOKIE PEER TERM_FILE MS
 *
 * TERM_FILE holds the term in the external format, its version byte first.
 * Built by bench/node.js with the C compiler (erlang-dev gives ei.h and
 * libei.a).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "ei.h"

static double now_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int read_term(const char *file, char **bytes, long *length) {
  FILE *f = fopen(file, "rb");
  if (f == NULL) return -1;
  if (fseek(f, 0, SEEK_END) != 0 || (*length = ftell(f)) < 2 || fseek(f, 0, SEEK_SET) != 0) {
    fclose(f);
    return -1;
  }
  *bytes = malloc((size_t)*length);
  const int ok = *bytes != NULL && fread(*bytes, 1, (size_t)*length, f) == (size_t)*length;
  fclose(f);
  return ok ? 0 : -1;
}

/* The next message sent to this node, into `reply`; -1 when the connection fails. */
static int receive_message(int fd, ei_x_buff *reply) {
  for (;;) {
    erlang_msg msg;
    reply->index = 0;
    const int got = ei_xreceive_msg(fd, &msg, reply);
    if (got == ERL_TICK) continue;
    if (got == ERL_ERROR) return -1;
    if (msg.msgtype == ERL_SEND || msg.msgtype == ERL_REG_SEND) return 0;
  }
}

int main(int argc, char **argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: ei_node NAME COOKIE PEER TERM_FILE MS\n");
    return 2;
  }
  char *term = NULL;
  long length = 0;
  if (read_term(argv[4], &term, &length) != 0 || (unsigned char)term[0] != 131) {
    fprintf(stderr, "ei_node: %s holds no term\n", argv[4]);
    return 2;
  }
  const double ms = atof(argv[5]);
  ei_cnode node;
  ei_init();
  if (ei_connect_init(&node, argv[1], argv[2], (unsigned)time(NULL) & 0x7fff) < 0) {
    fprintf(stderr, "ei_node: ei_connect_init failed\n");
    return 1;
  }
  const int fd = ei_connect(&node, argv[3]);
  if (fd < 0) {
    fprintf(stderr, "ei_node: cannot connect to %s\n", argv[3]);
    return 1;
  }
  ei_x_buff message, reply;
  ei_x_new(&reply);
  long trips = 0;
  const double start = now_seconds();
  const double deadline = start + ms / 1000.0;
  double end;
  do {
    /* {self(), Term}: the term's bytes after its version byte, as they are. */
    ei_x_new_with_version(&message);
    ei_x_encode_tuple_header(&message, 2);
    ei_x_encode_pid(&message, ei_self(&node));
    ei_x_append_buf(&message, term + 1, (int)(length - 1));
    if (ei_reg_send(&node, fd, "echo", message.buff, message.index) < 0 || receive_message(fd, &reply) != 0) {
      fprintf(stderr, "ei_node: the connection failed\n");
      return 1;
    }
    ei_x_free(&message);
    trips += 1;
    end = now_seconds();
  } while (end < deadline);
  printf("%.1f\n", (double)trips / (end - start));
  ei_x_free(&reply);
  free(term);
  return 0;
}
