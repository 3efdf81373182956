"""One SCSI command sent to a disk with the SG_IO ioctl, as sg_raw does: for the commands the
block layer never sends on its own (a READ past the end of the disk)."""

import ctypes
import os

SG_IO = 0x2285
SG_DXFER_FROM_DEV = -3


class SgIoHdr(ctypes.Structure):
    _fields_ = [
        ("interface_id", ctypes.c_int), ("dxfer_direction", ctypes.c_int), ("cmd_len", ctypes.c_ubyte),
        ("mx_sb_len", ctypes.c_ubyte), ("iovec_count", ctypes.c_ushort), ("dxfer_len", ctypes.c_uint),
        ("dxferp", ctypes.c_void_p), ("cmdp", ctypes.c_void_p), ("sbp", ctypes.c_void_p),
        ("timeout", ctypes.c_uint), ("flags", ctypes.c_uint), ("pack_id", ctypes.c_int),
        ("usr_ptr", ctypes.c_void_p), ("status", ctypes.c_ubyte), ("masked_status", ctypes.c_ubyte),
        ("msg_status", ctypes.c_ubyte), ("sb_len_wr", ctypes.c_ubyte), ("host_status", ctypes.c_ushort),
        ("driver_status", ctypes.c_ushort), ("resid", ctypes.c_int), ("duration", ctypes.c_uint),
        ("info", ctypes.c_uint),
    ]


def read_command(disk, cdb, length, timeout_ms=20000):
    """Sends a data-in command; (SCSI status, sense bytes, data)."""
    libc = ctypes.CDLL(None, use_errno=True)
    command = ctypes.create_string_buffer(bytes(cdb), len(cdb))
    sense = ctypes.create_string_buffer(32)
    data = ctypes.create_string_buffer(max(length, 1))
    header = SgIoHdr(interface_id=ord("S"), dxfer_direction=SG_DXFER_FROM_DEV, cmd_len=len(cdb), mx_sb_len=32,
                     dxfer_len=length, dxferp=ctypes.addressof(data), cmdp=ctypes.addressof(command),
                     sbp=ctypes.addressof(sense), timeout=timeout_ms)
    fd = os.open(disk, os.O_RDWR)
    try:
        if libc.ioctl(fd, SG_IO, ctypes.byref(header)) != 0:
            raise OSError(ctypes.get_errno(), "SG_IO")
    finally:
        os.close(fd)
    return header.status, sense.raw[:header.sb_len_wr], data.raw[:length - header.resid]
