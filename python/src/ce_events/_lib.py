# SPDX-License-Identifier: MIT
"""The two C libraries, loaded once, and their structs as ctypes sees them.

libce_events.so.1 sends; libce_receive.so.1 receives and decodes. Each is
found by its SONAME, as the dynamic loader finds it, unless
CE_EVENTS_LIBRARY or CE_RECEIVE_LIBRARY gives its path.
"""
from __future__ import annotations

import ctypes
import os
from typing import Optional

NAME_LEN = 16
FRAME_HEADER_LEN = 72
CEVENT_HEADER_LEN = 32
CEVENT_PORT = 52032
EVENT_TYPE_CEVENT = 180
RECEIVE_BATCH = 64


def _load(variable: str, soname: str) -> ctypes.CDLL:
    path = os.environ.get(variable)
    try:
        return ctypes.CDLL(path or soname, use_errno=True)
    except OSError as e:
        where = (f"{variable}={path}" if path else
                 f"{soname} where the dynamic loader looks (the library's "
                 f"directory, LD_LIBRARY_PATH, ld.so.cache)")
        raise OSError(f"cannot load {where}: {e}; install the library, or set "
                      f"{variable} to its path (from a build tree: "
                      f"CE_EVENTS_LIBRARY=build/default/src/libce_events.so.1, "
                      f"CE_RECEIVE_LIBRARY=build/default/lib/receive_api/"
                      f"libce_receive.so.1)") from e


_events: Optional[ctypes.CDLL] = None
_receive: Optional[ctypes.CDLL] = None


class CeventView(ctypes.Structure):
    _fields_ = [
        ("version", ctypes.c_uint16),
        ("length", ctypes.c_uint16),
        ("type", ctypes.c_uint16),
        ("data_offset", ctypes.c_uint16),
        ("param1", ctypes.c_uint32),
        ("param2", ctypes.c_uint32),
        ("param3", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
        ("timestamp_ms", ctypes.c_int64),
        ("data", ctypes.c_void_p),
        ("data_len", ctypes.c_uint32),
        ("reserved_room_", ctypes.c_uint32 * 7),
    ]


class EventView(ctypes.Structure):
    _fields_ = [
        ("dst_addr", ctypes.c_uint8 * 6),
        ("src_addr", ctypes.c_uint8 * 6),
        ("flags", ctypes.c_uint16),
        ("reserved1", ctypes.c_uint8),
        ("reserved2", ctypes.c_uint8),
        ("event_type", ctypes.c_uint32),
        ("value1", ctypes.c_uint32),
        ("value2", ctypes.c_uint32),
        ("value3", ctypes.c_uint32),
        ("data_len", ctypes.c_uint32),
        ("event_addr", ctypes.c_uint8 * 6),
        ("name", ctypes.c_uint8 * NAME_LEN),
        ("name_len", ctypes.c_uint8),
        ("is_cevent", ctypes.c_uint8),
        ("data", ctypes.c_void_p),
        ("cevent", CeventView),
        ("reserved_room_", ctypes.c_uint32 * 8),
    ]


class SockaddrIn(ctypes.Structure):
    _fields_ = [
        ("sin_family", ctypes.c_uint16),
        ("sin_port", ctypes.c_uint8 * 2),  # network order
        ("sin_addr", ctypes.c_uint8 * 4),
        ("sin_zero", ctypes.c_uint8 * 8),
    ]


class DatagramView(ctypes.Structure):
    _fields_ = [
        ("bytes", ctypes.c_void_p),
        ("len", ctypes.c_uint32),
        ("caplen", ctypes.c_uint32),
        ("time_sec", ctypes.c_int64),
        ("time_nsec", ctypes.c_uint32),
        ("reserved_", ctypes.c_uint32),
        ("from_", SockaddrIn),
        ("reserved_room_", ctypes.c_uint32 * 6),
    ]


class ReceiveStats(ctypes.Structure):
    _fields_ = [
        ("received", ctypes.c_uint64),
        ("kernel_lost", ctypes.c_uint64),
        ("reserved_room_", ctypes.c_uint64 * 6),
    ]


def events() -> ctypes.CDLL:
    global _events
    if _events is None:
        lib = _load("CE_EVENTS_LIBRARY", "libce_events.so.1")
        u8p, u32 = ctypes.c_char_p, ctypes.c_uint32
        lib.ce_send_to_port.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t]
        lib.ce_send_to_port.restype = ctypes.c_int
        lib.ce_send_event_to_port.argtypes = [
            ctypes.c_int, u8p, u8p, u8p, u32, u32, u32, u32, u8p, u32]
        lib.ce_send_event_to_port.restype = None
        lib.ce_send_cevent.argtypes = [
            u8p, u8p, u8p, u32, u32, u32, ctypes.c_uint16, u32, u32, u32, u8p, u32]
        lib.ce_send_cevent.restype = None
        _events = lib
    return _events


def receive() -> ctypes.CDLL:
    global _receive
    if _receive is None:
        lib = _load("CE_RECEIVE_LIBRARY", "libce_receive.so.1")
        lib.ce_decode.argtypes = [ctypes.c_char_p, ctypes.c_size_t,
                                  ctypes.POINTER(EventView)]
        lib.ce_decode.restype = ctypes.c_int
        lib.ce_fault_name.argtypes = [ctypes.c_int]
        lib.ce_fault_name.restype = ctypes.c_char_p
        lib.ce_receiver_open.argtypes = [ctypes.c_int, ctypes.c_int]
        lib.ce_receiver_open.restype = ctypes.c_void_p
        lib.ce_receiver_adopt.argtypes = [ctypes.c_int, ctypes.c_int]
        lib.ce_receiver_adopt.restype = ctypes.c_void_p
        lib.ce_receiver_port.argtypes = [ctypes.c_void_p]
        lib.ce_receiver_port.restype = ctypes.c_int
        lib.ce_receiver_fd.argtypes = [ctypes.c_void_p]
        lib.ce_receiver_fd.restype = ctypes.c_int
        lib.ce_receiver_read.argtypes = [ctypes.c_void_p, ctypes.POINTER(DatagramView),
                                         ctypes.c_uint, ctypes.c_int]
        lib.ce_receiver_read.restype = ctypes.c_int
        lib.ce_receiver_stats.argtypes = [ctypes.c_void_p, ctypes.POINTER(ReceiveStats)]
        lib.ce_receiver_stats.restype = ctypes.c_int
        lib.ce_receiver_close.argtypes = [ctypes.c_void_p]
        lib.ce_receiver_close.restype = None
        lib.ce_capture_open.argtypes = [ctypes.c_char_p, ctypes.c_int]
        lib.ce_capture_open.restype = ctypes.c_void_p
        lib.ce_capture_open_fd.argtypes = [ctypes.c_int, ctypes.c_int]
        lib.ce_capture_open_fd.restype = ctypes.c_void_p
        lib.ce_capture_next.argtypes = [ctypes.c_void_p, ctypes.POINTER(DatagramView)]
        lib.ce_capture_next.restype = ctypes.c_int
        lib.ce_capture_error.argtypes = [ctypes.c_void_p]
        lib.ce_capture_error.restype = ctypes.c_char_p
        lib.ce_capture_close.argtypes = [ctypes.c_void_p]
        lib.ce_capture_close.restype = None
        _receive = lib
    return _receive


def raise_errno(what: str) -> None:
    err = ctypes.get_errno()
    raise OSError(err, f"{what}: {os.strerror(err)}")
