#!/usr/bin/python3
"""Decodes the entries of system file 30 (a compiled data structure) from
the stored form alone, independently of the server's code: the tests hold
the structure builder's output against what this decoder reads.

Input: a file of tree entries one after another (u8 key length, u16
little-endian body length, two reserved bytes, key, data).
Output: one line per header, record and heap; with --check only the
result of the layout checks ("check ok" or what failed).
"""
import struct
import sys


def entries(raw):
    at = 0
    while at < len(raw):
        klen = raw[at]
        body = struct.unpack_from("<H", raw, at + 1)[0]
        key = raw[at + 5:at + 5 + klen]
        data = raw[at + 5 + klen:at + 5 + body]
        at += 5 + body
        yield key, data


def parts(raw, problems):
    pieces = {}
    for key, data in entries(raw):
        sid, part, piece = struct.unpack(">IHH", key)
        if sid != 0:
            problems.append("structure id %d" % sid)
        pieces.setdefault(part, {})[piece] = data
    out = {}
    for part, ps in sorted(pieces.items()):
        total = None
        joined = b""
        for n in range(1, len(ps) + 1):
            if n not in ps:
                problems.append("part %d lacks piece %d" % (part, n))
                break
            d = ps[n]
            t, more = struct.unpack_from(">IB", d)
            if total is None:
                total = t
            if t != total:
                problems.append("part %d piece %d total %d" % (part, n, t))
            last = n == len(ps)
            if more != (0 if last else 1):
                problems.append("part %d piece %d more %d" % (part, n, more))
            if not last and len(d) - 5 != 2000:
                problems.append("part %d piece %d holds %d" % (part, n, len(d) - 5))
            joined += d[5:]
        if len(joined) != total:
            problems.append("part %d is %d bytes, says %d" % (part, len(joined), total))
        out[part] = (joined, len(ps))
    return out


def table(data, size):
    return [data[i:i + size] for i in range(0, len(data), size)]


class Heaps:
    def __init__(self, ps):
        self.heaps = {}
        n = 1
        while 15 + n in ps:
            self.heaps[n] = ps[15 + n][0]
            n += 1

    def text(self, ref):
        heap, off = struct.unpack(">HH", ref)
        if heap == 0:
            return "-"
        h = self.heaps[heap]
        ln = struct.unpack_from(">H", h, off)[0]
        return '"%s"@%d.%d' % (h[off + 2:off + 2 + ln].decode("latin-1"), heap, off)

    def raw(self, ref, n):
        heap, off = struct.unpack(">HH", ref)
        if heap == 0:
            return "-"
        return "%s@%d.%d" % (self.heaps[heap][off:off + n].hex(), heap, off)


def u16(b, at):
    return struct.unpack_from(">H", b, at)[0]


def u32(b, at):
    return struct.unpack_from(">I", b, at)[0]


def decode(ps, out):
    heaps = Heaps(ps)
    h = ps[0xFFFF][0]
    serial = u32(h, 20) if len(h) >= 24 else 0
    out.append("header len=%d memneed=%d listneed=%d heaps=%d lists=%d recsize=%d serial=%d"
               % (len(h), u16(h, 0), u16(h, 2), u16(h, 4), u16(h, 6), u32(h, 16), serial))
    for part, (data, n) in sorted(ps.items()):
        out.append("part %d len=%d pieces=%d" % (part, len(data), n))
    for i, f in enumerate(table(ps[1][0], 48), 1):
        out.append("file %d number=%d tree=%d subs=%d@%d forms=%d@%d keys=%d@%d links=%d@%d "
                   "options=%d own=%d base=%d name=%s"
                   % (i, u16(f, 0), u16(f, 2), u16(f, 4), u16(f, 6), u16(f, 8), u16(f, 10),
                      u16(f, 16), u16(f, 18), u16(f, 20), u16(f, 22), f[27], f[33], u16(f, 34),
                      heaps.text(f[36:40])))
    for i, s in enumerate(table(ps[2][0], 28), 1):
        out.append("sub %d fields=%d@%d selfield=%d selsub=%d low=%s high=%s name=%s mark=%d"
                   % (i, u16(s, 0), u16(s, 2), u16(s, 4), u16(s, 6), heaps.raw(s[8:12], 1),
                      heaps.raw(s[12:16], 1), heaps.text(s[16:20]), u16(s, 26)))
    names = table(ps[13][0], 8)
    for i, f in enumerate(table(ps[3][0], 8), 1):
        out.append("field %d len=%d type=%d offset=%d name=%s"
                   % (i, f[0], f[1], u32(f, 4), heaps.text(names[i - 1][4:8])))
    for i, k in enumerate(table(ps[10][0], 16), 1):
        out.append("key %d tree=%d fields=%d@%d flags=%d name=%s"
                   % (i, u16(k, 0), k[4], u16(k, 2), k[5], heaps.text(k[8:12])))
    for i, l in enumerate(table(ps[11][0], 16), 1):
        out.append("link %d target=%d key=%d fields=%d@%d option=%d name=%s"
                   % (i, u16(l, 0), u16(l, 2), l[6], u16(l, 4), l[7], heaps.text(l[8:12])))
    for i, k in enumerate(table(ps[12][0], 4), 1):
        if i > 52:
            out.append("keyfield %d field=%d maxlen=%d flags=%d" % (i, u16(k, 0), k[2], k[3]))
    for i, form in enumerate(table(ps[4][0], 24), 1):
        out.append("subform %d %s" % (i, form.hex()))


# The layout rules of the stored form, checked from the bytes.
def check(ps, problems):
    heaps = Heaps(ps)
    for n, h in heaps.heaps.items():
        if len(h) > 32760:
            problems.append("heap %d is %d bytes" % (n, len(h)))
        if h[-30:] != b"\0" * 30:
            problems.append("heap %d lacks its 30 zero bytes" % n)
    refs = []
    for f in table(ps[1][0], 48):
        refs.append((f[36:40], "text"))
    for s in table(ps[2][0], 28):
        refs += [(s[8:12], "bytes"), (s[12:16], "bytes"), (s[16:20], "text")]
    for f in table(ps[13][0], 8):
        refs.append((f[4:8], "text"))
    for k in table(ps[10][0], 16) + table(ps[11][0], 16):
        refs.append((k[8:12], "text"))
    ends = {}
    for ref, kind in refs:
        heap, off = struct.unpack(">HH", ref)
        if heap == 0:
            continue
        align = 2 if kind == "text" else 8
        if off % align:
            problems.append("%s at %d.%d is not aligned to %d" % (kind, heap, off, align))
        end = off + (2 + u16(heaps.heaps[heap], off) if kind == "text" else 1)
        if end >= 32731:
            problems.append("%s at %d.%d reaches %d" % (kind, heap, off, end))
        ends[heap] = max(ends.get(heap, 0), end)
    for n, end in ends.items():
        if len(heaps.heaps[n]) != end + 30:
            problems.append("heap %d is %d bytes, used %d" % (n, len(heaps.heaps[n]), end))
    # Record-buffer offsets: each file's area at a multiple of 8, each field
    # aligned by its type, in subrecord and field order, without overlap.
    fields = table(ps[3][0], 8)
    subs = table(ps[2][0], 28)
    align = {5: 4, 7: 4, 8: 8, 9: 8, 3: 1, 10: 1}
    pos = 0
    for f in table(ps[1][0], 48):
        pos = (pos + 7) // 8 * 8
        first, count = u16(f, 6), u16(f, 4)
        for s in subs[first:first + count]:
            for fd in fields[u16(s, 2):u16(s, 2) + u16(s, 0)]:
                a = align.get(fd[1], 2)
                pos = (pos + a - 1) // a * a
                if u32(fd, 4) != pos:
                    problems.append("field at %d, expected %d" % (u32(fd, 4), pos))
                pos += 4098 if fd[1] == 6 else fd[0]
    if u32(ps[0xFFFF][0], 16) != pos:
        problems.append("record size %d, fields end at %d" % (u32(ps[0xFFFF][0], 16), pos))


def main():
    problems = []
    with open(sys.argv[-1], "rb") as f:
        ps = parts(f.read(), problems)
    out = []
    if "--check" in sys.argv:
        check(ps, problems)
    else:
        decode(ps, out)
    out += ["problem: " + p for p in problems]
    if "--check" in sys.argv and not problems:
        out.append("check ok")
    print("\n".join(out))


main()
