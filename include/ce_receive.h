// SPDX-License-Identifier: MIT
/*
 * ce_receive.h - receive and decode the datagrams that libce_events sends.
 *
 * Four groups: decoding one datagram's bytes into a view of its event;
 * a receiver on a port of 127.0.0.1, with one descriptor for poll or epoll;
 * the counters of what it took and what the kernel dropped; and the
 * datagrams of a capture file read back (ce-listen's own, or any pcap or
 * pcapng capture of the loopback interface).
 *
 * Errors: a function that returns an int returns -1 on failure and leaves
 * errno as the failing step set it, as the sender does; one that returns a
 * pointer returns NULL and sets errno. ce_decode returns a fault code
 * instead (0 or a CE_FAULT_* value), which ce_fault_name names. Every
 * function refuses a NULL pointer where it needs an object with EINVAL
 * (the two closes ignore NULL), never reading through it.
 *
 * The structs the caller allocates end in reserved room, which the library
 * zeroes: a later version may put new members there without changing their
 * size, so a program built against this header keeps working.
 */
#ifndef CE_RECEIVE_H
#define CE_RECEIVE_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include "ce_events.h"

#if defined(__GNUC__)
#define CE_RECEIVE_API __attribute__((visibility("default")))
#else
#define CE_RECEIVE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- decode ---------------------------------------------------------------
 *
 * The event frame and the cevent record are drawn in ce_events.h. ce_decode
 * refuses anything the sender could not have sent, naming the first thing
 * wrong in the order of the faults below; flags and reserved bytes are not
 * checked, only reported.
 */

enum ce_fault {
  CE_FAULT_NONE = 0,
  CE_FAULT_TOO_SHORT,          /* fewer than CE_FRAME_HEADER_LEN bytes */
  CE_FAULT_ETHER_TYPE,         /* bytes 12-13 are not 88 6c */
  CE_FAULT_SUBTYPE,            /* bytes 14-15 are not 80 01 */
  CE_FAULT_LENGTH,             /* bytes 16-17 are not 00 38 */
  CE_FAULT_OUI_VERSION,        /* byte 18 is not 00 */
  CE_FAULT_OUI,                /* bytes 19-21 are not 00 10 18 */
  CE_FAULT_USER_SUBTYPE,       /* bytes 22-23 are not 00 00 */
  CE_FAULT_MSG_VERSION,        /* bytes 24-25 are not 00 02 */
  CE_FAULT_DATA_LEN,           /* data_len is not what follows the header */
  CE_FAULT_CEVENT_TOO_SHORT,   /* type 180 with fewer than 32 data bytes */
  CE_FAULT_CEVENT_VERSION,     /* cevent version is not 1 */
  CE_FAULT_CEVENT_DATA_OFFSET, /* cevent data offset is not 32 */
  CE_FAULT_CEVENT_LENGTH,      /* cevent length is not its record's size */
  CE_FAULT_COUNT               /* one more than the last fault */
};

/* The cevent carried by an event of type CE_EVENT_TYPE_CEVENT; numbers in
 * the host's byte order, as sender and receiver share the host. */
struct ce_cevent_view {
  uint16_t version;
  uint16_t length;
  uint16_t type;
  uint16_t data_offset;
  uint32_t param1;
  uint32_t param2;
  uint32_t param3;
  uint32_t reserved;     /* bytes 20-23 of the record, as they came */
  int64_t timestamp_ms;  /* milliseconds since 1970-01-01 00:00:00 UTC */
  const uint8_t *data;   /* data_len bytes inside the datagram */
  uint32_t data_len;
  uint32_t reserved_room_[7];
};

struct ce_event_view {
  uint8_t dst_addr[6];
  uint8_t src_addr[6];
  uint16_t flags;  /* bytes 26-27 read little-endian: 0x0018 */
  uint8_t reserved1;  /* byte 70 */
  uint8_t reserved2;  /* byte 71 */
  uint32_t event_type;
  uint32_t value1;
  uint32_t value2;
  uint32_t value3;
  uint32_t data_len;
  uint8_t event_addr[6];
  uint8_t name[CE_NAME_LEN]; /* all 16 bytes, the NUL padding included */
  uint8_t name_len;          /* bytes before the first NUL: 0 to 16 */
  uint8_t is_cevent;         /* 1: cevent holds the record, 0: all zero */
  const uint8_t *data;       /* data_len bytes inside the datagram */
  struct ce_cevent_view cevent;
  uint32_t reserved_room_[8];
};

/*
 * Decodes the len bytes at buf into *event. Returns CE_FAULT_NONE, or the
 * first fault found; *event is then all zero. Any bytes may be handed to
 * it: every read is checked against len first. The data pointers point
 * into buf. Allocates nothing and keeps nothing. -1 with EINVAL when event
 * is NULL, or buf is NULL with len above 0.
 */
CE_RECEIVE_API int ce_decode(const void *buf, size_t len,
                             struct ce_event_view *event);

/* A fault in a few words ("ether type", "cevent length"); "unknown fault"
 * for a value that is none. Never NULL. */
CE_RECEIVE_API const char *ce_fault_name(int fault);

/* ---- receive -------------------------------------------------------------
 *
 * A receiver holds two UDP sockets on 127.0.0.1:port, both with
 * SO_REUSEADDR (without it every sender's bind fails; on 0.0.0.0 no event
 * arrives). The sender binds the port it sends to, so every datagram of
 * the library comes from 127.0.0.1:port: the second socket is connected
 * there, the kernel gives it exactly those, and it is read in batches.
 * Datagrams from any other sender arrive on the first.
 *
 * A receiver is used by one thread at a time: no two calls on it may
 * overlap, ce_receiver_close included, and each read reuses the room whose
 * bytes the last one handed out.
 */

struct ce_receiver;

/* One datagram as received. */
struct ce_datagram {
  const uint8_t *bytes;   /* valid until the next read or the close */
  uint32_t len;           /* its length as sent */
  uint32_t caplen;        /* bytes held: less than len when it was longer
                             than CE_RECEIVE_MAX_LEN */
  int64_t time_sec;       /* CLOCK_REALTIME when it was taken */
  uint32_t time_nsec;
  uint32_t reserved_;
  struct sockaddr_in from; /* the sender */
  uint32_t reserved_room_[6];
};

#define CE_RECEIVE_MAX_LEN 65536 /* bytes kept of one datagram */
#define CE_RECEIVE_BATCH 64      /* datagrams one read takes at most */

/*
 * Opens a receiver on 127.0.0.1:port (0: one the system chooses; see
 * ce_receiver_port). rcvbuf, when above 0, is the receive buffer asked
 * for each socket (beyond net.core.rmem_max only with CAP_NET_ADMIN).
 */
CE_RECEIVE_API struct ce_receiver *ce_receiver_open(int port, int rcvbuf);

/*
 * Takes over fd, a UDP socket bound to 127.0.0.1 that a service manager
 * handed over, and opens the connected socket beside it on its port. fd
 * is given SO_REUSEADDR if it has none, and the receive buffer when rcvbuf
 * asks for more than it has. Fails with EBADF when fd is no open
 * descriptor, ENOTSOCK or EPROTOTYPE when it is no UDP socket over IPv4,
 * EADDRNOTAVAIL when it is not bound to 127.0.0.1 and a port, EISCONN
 * when it is connected to a peer, EBUSY when a receiver or a capture holds
 * it already, or a receiver holds the same socket under another number (a
 * dup). On success the receiver owns fd and closes it, and errno is as it
 * was; on failure fd stays the caller's, unchanged.
 */
CE_RECEIVE_API struct ce_receiver *ce_receiver_adopt(int fd, int rcvbuf);

/* The port it receives on. */
CE_RECEIVE_API int ce_receiver_port(const struct ce_receiver *receiver);

/* One descriptor that polls readable (POLLIN, EPOLLIN) while either
 * socket holds a datagram; the receiver's own, closed by its close. */
CE_RECEIVE_API int ce_receiver_fd(const struct ce_receiver *receiver);

/*
 * Takes up to max datagrams (at most CE_RECEIVE_BATCH) into out, the
 * library's own first: each socket's in the order they came, with no order
 * between the two sockets' datagrams. timeout_ms: 0 returns at once, -1
 * waits until one comes, above 0 waits that long at most. Returns how many
 * it took (0 when none came in time), or -1: EINVAL for a NULL receiver or
 * out, a max of 0 or a timeout_ms below -1; EINTR when a signal came while
 * it waited, or the process was stopped and continued (SIGSTOP, SIGCONT),
 * after which a reader calls it again.
 */
CE_RECEIVE_API int ce_receiver_read(struct ce_receiver *receiver,
                                    struct ce_datagram *out, unsigned max,
                                    int timeout_ms);

struct ce_receive_stats {
  uint64_t received;    /* datagrams read since open */
  uint64_t kernel_lost; /* dropped by the kernel for want of room since
                           open, both sockets together */
  uint64_t reserved_room_[6];
};

/* Fills *stats; -1 when the kernel's drop counter cannot be read (EINVAL
 * for a NULL receiver or stats). */
CE_RECEIVE_API int ce_receiver_stats(const struct ce_receiver *receiver,
                                     struct ce_receive_stats *stats);

/* Closes both sockets and frees the receiver; NULL is ignored. */
CE_RECEIVE_API void ce_receiver_close(struct ce_receiver *receiver);

/* ---- read captures -------------------------------------------------------
 *
 * A capture file, pcap (micro- or nanosecond, either byte order) or pcapng
 * (any number of sections and interfaces), read as it comes: a regular
 * file, or a pipe or FIFO read as its writer writes. Each record is
 * checked as ce-listen checks it; the first whose headers make no sense
 * stops the reading (EBADMSG), and ce_capture_error says which and why.
 *
 * The datagrams: in ce-listen's own captures, each one it received (its
 * sender and time included); in any other, the UDP datagrams over IPv4
 * to the port asked for (0: to any port) that the packets hold whole,
 * other packets passed over.
 *
 * A capture, like a receiver, is used by one thread at a time.
 */

struct ce_capture;

/*
 * Opens the capture at path for reading; a FIFO's open waits for its
 * writer, as open(2) does. port: the datagrams taken from a capture that
 * is not ce-listen's (0: UDP to any port). The file's header is read by
 * the first ce_capture_next. EINVAL for a NULL path or a port out of
 * range, else open(2)'s error.
 */
CE_RECEIVE_API struct ce_capture *ce_capture_open(const char *path, int port);

/*
 * The same over fd, open for reading (a file, a pipe, standard input). A
 * blocking fd makes ce_capture_next wait for a stream's next record; a
 * non-blocking one makes it fail with EAGAIN instead, for poll or epoll
 * on fd. Fails with EBADF when fd is no open descriptor, EINVAL for a port
 * out of range, EBUSY when a receiver or another capture holds fd. On
 * success the capture owns fd and closes it; on failure fd stays the
 * caller's.
 */
CE_RECEIVE_API struct ce_capture *ce_capture_open_fd(int fd, int port);

/*
 * Takes the next datagram into *out: its bytes (valid until the next call
 * or the close), its length as sent and the bytes the capture kept, the
 * record's time stamp, and its sender (all zero where the capture does
 * not say). Returns 1 with a datagram, 0 at the end of the capture, or -1:
 * EINVAL for a NULL capture or out; EBADMSG for what is no capture, a
 * record that makes no sense or a file that ends inside one (every later
 * call fails alike); EAGAIN when a non-blocking stream holds no whole
 * record yet while its writer is there; or read(2)'s error (EINTR: a
 * signal came while a blocking read waited).
 */
CE_RECEIVE_API int ce_capture_next(struct ce_capture *capture,
                                   struct ce_datagram *out);

/*
 * Once ce_capture_next failed with EBADMSG: why, in ce-listen's words
 * ("record 3 (byte 88): captured length 70000 past the snap length
 * 65535"); else "". Never NULL; valid until the close.
 */
CE_RECEIVE_API const char *ce_capture_error(const struct ce_capture *capture);

/* Closes the capture's descriptor and frees it; NULL is ignored. */
CE_RECEIVE_API void ce_capture_close(struct ce_capture *capture);

#ifdef __cplusplus
}
#endif

#endif /* CE_RECEIVE_H */
