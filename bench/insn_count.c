/* SPDX-License-Identifier: MIT */
/* A plugin for qemu-user (-plugin insn_count.so,out=FILE): counts the guest
 * instructions the program executes, in all its threads, and writes the
 * total to FILE (to stderr without out=) when the program exits.
 *
 * Debian's qemu-user loads plugins but ships no header for them; the few
 * declarations used here are written out from the plugin interface's
 * public documentation (version 1 of it, as qemu 7.2 has). */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define PLUGIN_EXPORT __attribute__((visibility("default")))

typedef uint64_t qemu_plugin_id_t;
typedef struct qemu_info_t qemu_info_t; /* not looked at */
struct qemu_plugin_tb;

enum qemu_plugin_cb_flags {
  QEMU_PLUGIN_CB_NO_REGS,
  QEMU_PLUGIN_CB_R_REGS,
  QEMU_PLUGIN_CB_RW_REGS,
};

typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void *userdata);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index,
                                            void *userdata);
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id,
                                               struct qemu_plugin_tb *tb);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id,
                                           qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_tb_exec_cb(struct qemu_plugin_tb *tb,
                                          qemu_plugin_vcpu_udata_cb_t cb,
                                          enum qemu_plugin_cb_flags flags,
                                          void *userdata);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id,
                                    qemu_plugin_udata_cb_t cb, void *userdata);

PLUGIN_EXPORT int qemu_plugin_version = 1;

/* A block's instructions are added when it starts. Every thread of the
 * program adds to the one total, so the adding is atomic: an inline add
 * would be cheaper but would lose counts between threads. */
static uint64_t total;
static char out_path[4096];

static void on_exec(unsigned int vcpu_index, void *userdata) {
  (void)vcpu_index;
  __atomic_fetch_add(&total, (uint64_t)(uintptr_t)userdata, __ATOMIC_RELAXED);
}

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
  (void)id;
  qemu_plugin_register_vcpu_tb_exec_cb(
      tb, on_exec, QEMU_PLUGIN_CB_NO_REGS,
      (void *)(uintptr_t)qemu_plugin_tb_n_insns(tb));
}

static void on_program_exit(qemu_plugin_id_t id, void *userdata) {
  (void)id;
  (void)userdata;
  FILE *f = out_path[0] != '\0' ? fopen(out_path, "w") : stderr;
  if (f == NULL) return;
  fprintf(f, "%llu\n",
          (unsigned long long)__atomic_load_n(&total, __ATOMIC_RELAXED));
  if (f != stderr) fclose(f);
}

PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id,
                                      const qemu_info_t *info, int argc,
                                      char **argv) {
  (void)info;
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "out=", 4) != 0) {
      fprintf(stderr, "insn_count: unknown argument %s\n", argv[i]);
      return -1;
    }
    snprintf(out_path, sizeof out_path, "%s", argv[i] + 4);
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
  qemu_plugin_register_atexit_cb(id, on_program_exit, NULL);
  return 0;
}
