/* SPDX-License-Identifier: MIT */
/* A plugin for qemu-user (-plugin insn_count.so,out=FILE): counts the guest
 * instructions the program executes, in all its threads, and writes the
 * total to FILE (to stderr without out=) when the program exits. With
 * symbols=N it adds the N functions of the program that executed the most,
 * each with its count (blocks of shared libraries, whose symbols qemu does
 * not read, are counted under "?"). With blocks=1 it adds, instead, each
 * block that ran: its count, the file its code was mapped from and the
 * block's offset in that file ("- 0" where no file was), so that the reader
 * can name the functions of the shared libraries from their own symbols.
 *
 * Debian's qemu-user loads plugins but ships no header for them; the few
 * declarations used here are written out from the plugin interface's
 * public documentation (version 1 of it, as qemu 7.2 has). */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define PLUGIN_EXPORT __attribute__((visibility("default")))

typedef uint64_t qemu_plugin_id_t;
typedef struct qemu_info_t qemu_info_t; /* not looked at */
struct qemu_plugin_tb;
struct qemu_plugin_insn;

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
struct qemu_plugin_insn *qemu_plugin_tb_get_insn(const struct qemu_plugin_tb *tb,
                                                 size_t idx);
const char *qemu_plugin_insn_symbol(const struct qemu_plugin_insn *insn);
void *qemu_plugin_insn_haddr(const struct qemu_plugin_insn *insn);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id,
                                    qemu_plugin_udata_cb_t cb, void *userdata);

PLUGIN_EXPORT int qemu_plugin_version = 1;

/* A block's instructions are added when it starts. Every thread of the
 * program adds to the one total, so the adding is atomic: an inline add
 * would be cheaper but would lose counts between threads. */
static uint64_t total;
static char out_path[4096];

/* By function, when asked: a block adds to its function's count too. */
struct function {
  const char *name;
  uint64_t count;
};
static struct function functions[4096];
static size_t n_functions;
static size_t symbols_shown;
static int blocks_shown;
struct block {
  uint64_t insns;
  struct function *function;
  uint64_t count;       /* times it ran, with blocks=1 */
  uintptr_t host_addr;  /* where qemu has the guest's code */
  struct block *next;
};
static struct block *blocks;

static void on_exec(unsigned int vcpu_index, void *userdata) {
  (void)vcpu_index;
  __atomic_fetch_add(&total, (uint64_t)(uintptr_t)userdata, __ATOMIC_RELAXED);
}

static void on_exec_by_function(unsigned int vcpu_index, void *userdata) {
  (void)vcpu_index;
  const struct block *b = userdata;
  __atomic_fetch_add(&total, b->insns, __ATOMIC_RELAXED);
  __atomic_fetch_add(&b->function->count, b->insns, __ATOMIC_RELAXED);
}

static void on_exec_block(unsigned int vcpu_index, void *userdata) {
  (void)vcpu_index;
  struct block *b = userdata;
  __atomic_fetch_add(&total, b->insns, __ATOMIC_RELAXED);
  __atomic_fetch_add(&b->count, 1, __ATOMIC_RELAXED);
}

/* Translation is serialised by qemu: the table needs no lock of its own. */
static struct function *function_of(const char *name) {
  if (name == NULL) name = "?";
  for (size_t i = 0; i < n_functions; ++i)
    if (strcmp(functions[i].name, name) == 0) return &functions[i];
  if (n_functions == sizeof functions / sizeof functions[0])
    return &functions[0];
  functions[n_functions].name = name; /* qemu keeps its symbol table */
  return &functions[n_functions++];
}

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
  (void)id;
  const size_t n = qemu_plugin_tb_n_insns(tb);
  if (symbols_shown == 0 && !blocks_shown) {
    qemu_plugin_register_vcpu_tb_exec_cb(tb, on_exec, QEMU_PLUGIN_CB_NO_REGS,
                                         (void *)(uintptr_t)n);
    return;
  }
  struct block *b = malloc(sizeof *b); /* lives as long as the program */
  if (b == NULL) return;
  b->insns = n;
  const struct qemu_plugin_insn *first = qemu_plugin_tb_get_insn(tb, 0);
  if (blocks_shown) {
    b->count = 0;
    b->host_addr = (uintptr_t)qemu_plugin_insn_haddr(first);
    b->next = blocks;
    blocks = b;
    qemu_plugin_register_vcpu_tb_exec_cb(tb, on_exec_block,
                                         QEMU_PLUGIN_CB_NO_REGS, b);
    return;
  }
  b->function = function_of(qemu_plugin_insn_symbol(first));
  qemu_plugin_register_vcpu_tb_exec_cb(tb, on_exec_by_function,
                                       QEMU_PLUGIN_CB_NO_REGS, b);
}

/* qemu maps the guest's files into its own memory (its code without the
 * host's leave to run it): its own /proc/self/maps says which file a
 * block's code came from, and where. */
struct mapping {
  uintptr_t start, end;
  unsigned long long offset;
  char path[512];
};
static struct mapping mappings[1024];
static size_t n_mappings;

static void read_mappings(void) {
  FILE *f = fopen("/proc/self/maps", "r");
  if (f == NULL) return;
  char line[1024];
  while (n_mappings < sizeof mappings / sizeof mappings[0] &&
         fgets(line, sizeof line, f) != NULL) {
    struct mapping *m = &mappings[n_mappings];
    int path_at = 0;
    if (sscanf(line, "%lx-%lx %*s %llx %*s %*s %n", (unsigned long *)&m->start,
               (unsigned long *)&m->end, &m->offset, &path_at) < 3 ||
        path_at == 0 || line[path_at] != '/')
      continue;
    snprintf(m->path, sizeof m->path, "%s", line + path_at);
    m->path[strcspn(m->path, "\n")] = '\0';
    ++n_mappings;
  }
  fclose(f);
}

static void write_blocks(FILE *f) {
  read_mappings();
  for (const struct block *b = blocks; b != NULL; b = b->next) {
    const uint64_t insns =
        b->insns * __atomic_load_n(&b->count, __ATOMIC_RELAXED);
    if (insns == 0) continue;
    const struct mapping *m = NULL;
    for (size_t i = 0; i < n_mappings && m == NULL; ++i)
      if (b->host_addr >= mappings[i].start && b->host_addr < mappings[i].end)
        m = &mappings[i];
    if (m == NULL)
      fprintf(f, "%llu - 0\n", (unsigned long long)insns);
    else
      fprintf(f, "%llu %s %llx\n", (unsigned long long)insns, m->path,
              (unsigned long long)(b->host_addr - m->start + m->offset));
  }
}

static int by_count(const void *a, const void *b) {
  const uint64_t x = ((const struct function *)a)->count;
  const uint64_t y = ((const struct function *)b)->count;
  return x < y ? 1 : x > y ? -1 : 0;
}

static void on_program_exit(qemu_plugin_id_t id, void *userdata) {
  (void)id;
  (void)userdata;
  FILE *f = out_path[0] != '\0' ? fopen(out_path, "w") : stderr;
  if (f == NULL) return;
  fprintf(f, "%llu\n",
          (unsigned long long)__atomic_load_n(&total, __ATOMIC_RELAXED));
  if (blocks_shown) write_blocks(f);
  qsort(functions, n_functions, sizeof functions[0], by_count);
  for (size_t i = 0; i < n_functions && i < symbols_shown; ++i)
    fprintf(f, "%12llu %s\n", (unsigned long long)functions[i].count,
            functions[i].name);
  if (f != stderr) fclose(f);
}

PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id,
                                      const qemu_info_t *info, int argc,
                                      char **argv) {
  (void)info;
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "out=", 4) == 0) {
      snprintf(out_path, sizeof out_path, "%s", argv[i] + 4);
    } else if (strncmp(argv[i], "symbols=", 8) == 0) {
      symbols_shown = strtoul(argv[i] + 8, NULL, 10);
    } else if (strcmp(argv[i], "blocks=1") == 0) {
      blocks_shown = 1;
    } else {
      fprintf(stderr, "insn_count: unknown argument %s\n", argv[i]);
      return -1;
    }
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
  qemu_plugin_register_atexit_cb(id, on_program_exit, NULL);
  return 0;
}
