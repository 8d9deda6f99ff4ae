#!/usr/bin/env python3
"""Writes first seeds for every fuzz target into <out>/<name>/, cut from tests/fixtures/*.ts and
laid out the way each target reads its input. The saved corpora in fuzz/corpus/ grew from these
seeds under libFuzzer (see fuzz/README.md); rerun this only to start a corpus afresh.

Usage: fuzz/seed_corpora.py <out folder> [medium]
  medium: a file formatted by the storage tool (initfast), for the storage format seeds.
"""
import hashlib
import os
import struct
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURES = os.path.join(TOP, "tests", "fixtures")
TS_FILES = ["h264_aac.ts", "hevc_ac3.ts", "mpeg2_mp2.ts", "two_programs.ts", "hevc_idr.ts",
            "hevc_closed_gop.ts", "pat_two_packets.ts"]


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


def packets(ts):
    return [ts[i:i + 188] for i in range(0, len(ts) - 187, 188)]


def pid(p):
    return ((p[1] & 0x1F) << 8) | p[2]


def pusi(p):
    return (p[1] & 0x40) != 0


def payload(p):
    afc = (p[3] >> 4) & 3
    off = 4
    if afc & 2:
        off = 5 + p[4]
    if not afc & 1 or off >= 188:
        return b""
    return p[off:]


def key_frame_offsets(ts, limit=3):
    """Packet indexes of video unit starts carrying random_access_indicator (ffmpeg sets it on
    key frames)."""
    out = []
    for i, p in enumerate(packets(ts)):
        if pusi(p) and ((p[3] >> 4) & 2) and p[4] > 0 and (p[5] & 0x40):
            out.append(i)
            if len(out) == limit:
                break
    return out


class Writer:
    def __init__(self, root):
        self.root = root

    def put(self, name, data):
        folder = os.path.join(self.root, name)
        os.makedirs(folder, exist_ok=True)
        digest = hashlib.sha1(data).hexdigest()
        with open(os.path.join(folder, digest), "wb") as f:
            f.write(data)


def seeds(w, medium):
    streams = {n: fixture(n) for n in TS_FILES}
    for name, ts in streams.items():
        pk = packets(ts)
        kf = key_frame_offsets(ts)
        head = ts[:188 * 40]
        # Packet and PES parsing: a table packet, a key-frame packet, a PES unit start.
        w.put("dvbts_parse", pk[0])
        for i in kf[:1]:
            w.put("dvbts_parse", pk[i])
            w.put("dvbts_parse", payload(pk[i]))
        # PAT/PMT assembly: the payloads of the first table packets, each with its control byte.
        tables = b""
        for p in pk[:60]:
            if pid(p) == 0 or pid(p) >= 0x1000 and pid(p) < 0x1FFF:
                pl = payload(p)
                tables += bytes([(0x80 if pusi(p) else 0) | (len(pl) * 127 // 184)]) + pl
        w.put("dvbts_tables", tables[:2048])
        w.put("dvbts_tables", bytes([0x40]) + tables[:2048])
        # Segmenter and push scan: the stream's start up to its second key frame, small.
        cut = ts[:188 * min(len(pk), (kf[1] if len(kf) > 1 else 60) + 8, 180)]
        w.put("segmenter", bytes([0x00]) + cut)
        w.put("segmenter", bytes([0x09]) + head)
        w.put("vodscan", bytes([0x00]) + cut)
        w.put("vodscan", bytes([0x05]) + ts[188 * (kf[0] if kf else 0):][:188 * 60])
        # Live input: one datagram of seven packets at a key frame.
        for i in kf[:2]:
            w.put("live_input", bytes([0x00]) + ts[188 * i:188 * (i + 7)])
        # Accessors: packets in the target's form (control byte, then 187 bytes after the sync
        # byte), the PMT given whole or built with two audio streams.
        body = b""
        for p in pk[:120]:
            if pid(p) in (0x100, 0x101, 0x102):
                body += b"\x00" + (b"\x00" * 8 if not body else b"") + p[1:]
        w.put("accessor", bytes([0x08]) + bytes([0x0F, 0x81]) + body[:188 * 50])
        pmt = next((p for p in pk if pid(p) == 0x1000), None)
        if pmt is not None:
            w.put("accessor", bytes([0x02]) + pmt + body[:188 * 30])

        # Packetizer: a control byte (audio types given, language), step, part size, then the
        # program's packets from a key frame on in the accessor target's form, a receive time
        # before every seventh.
        start = kf[0] if kf else 0
        body = b""
        count = 0
        for p in pk[start:start + 400]:
            if pid(p) in (0x100, 0x101):
                body += b"\x00" + (b"\x00" * 8 if count % 7 == 0 else b"") + p[1:]
                count += 1
        w.put("packetizer", bytes([0x14, 0x01]) + struct.pack("<H", 1448) + bytes([0x0F]) + body[:196 * 120])
        w.put("packetizer", bytes([0x55]) + struct.pack("<I", 0x55555555) + bytes([0x04]) +
              struct.pack("<H", 300) + bytes([0x81]) + body[:196 * 60])

    # Channel database files (odd first byte).
    w.put("live_input", b"\x01SOURCE 1:ts2v3:239.1.1.1:1234\nPROGRAM 1:100:0:5:60:2\n"
          b"RPROGRAM 1:101:1:5:30:3\n")
    w.put("live_input", b"\x01# SOURCE 2:ts2v3:239.2.2.2:1\n\nSOURCE 3:ts2v3:239.3.3.3:3333\r\n"
          b"PROGRAM 3:4:0:11:120:2 ignored words here\nPROGRAM\n")

    # HTTP lines: a segment-size byte, then requests as players and boxes send them.
    for seg, text in [(0, b"GET /live/5/1/index.m3u8 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"),
                      (3, b"GET /vod/100000123/0/seg-17.ts?x=%41%zz HTTP/1.1\r\nUser-Agent: a b\r\n"
                          b"Range: bytes=0-\r\n\r\n"),
                      (255, b"GET /" + b"a" * 3000 + b" HTTP/1.0\r\n\r\n"),
                      (1, b"\n\r\n\r\r\nGET / HTTP/1.0\n")]:
        w.put("http_line", bytes([seg]) + text)

    # VOD ingest: PID data (length byte first), then data messages after their end flag.
    def pid_data(pmt, pcr, video, ecm, audio, ca, other):
        b = struct.pack("<4H", pmt, pcr, video, ecm)
        for lst in (audio, ca, other):
            b += struct.pack("<I", len(lst)) + b"".join(struct.pack("<H", v) for v in lst)
        return b

    ts = streams["h264_aac.ts"]
    pk = packets(ts)
    pd = pid_data(0x1000, 0x100, 0x100, 0xFFFF, [0x101], [], [])
    msgs = b""
    kf = set(key_frame_offsets(ts, 4))
    for m in range(0, min(len(pk), 7 * 24), 7):
        new_gop = 1 if any(i in kf for i in range(m, m + 7)) else 0
        seven = b"".join(pk[m:m + 7]).ljust(7 * 188, b"\xff")
        msgs += struct.pack("<H", new_gop) + struct.pack("<QQQQ", 0, 0, 946684800 + m // 100, 0) + seven
        msgs += struct.pack("<H", 0)  # end flag of the next message
    w.put("vodingest", bytes([len(pd)]) + pd + msgs[:1350 * 12])
    w.put("vodingest", bytes([0]) + msgs[:1350 * 4])

    # Storage format: the header of a medium the storage tool formatted, and its first block's
    # info record with its index (each followed by the 16 bytes of append parameters).
    if medium is not None:
        with open(medium, "rb") as f:
            raw = f.read(1024 + 6216)
        w.put("storageformat", raw[:48])
        w.put("storageformat", raw[1024:1024 + 6216] + struct.pack("<HqIH", 1, 360000, 4000, 40))
    w.put("storageformat", bytes(6216 + 16))
    # GOP extra data and block loads: small structured starts; libFuzzer finds the rest.
    w.put("gopextra", bytes(64))
    w.put("gopextra", bytes(range(256)))
    w.put("blockload", bytes([2, 0, 0, 0x10, 0, 1, 0x80, 0x20, 0]) + b"\x00\x80\x00" + bytes(4096))
    w.put("blockload", bytes([1, 0, 0x40, 0x40, 0]) + b"\x00\x10\x00" + pk[0] * 20)


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    seeds(Writer(sys.argv[1]), sys.argv[2] if len(sys.argv) == 3 else None)


if __name__ == "__main__":
    main()
