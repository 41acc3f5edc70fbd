#!/usr/bin/env python3
"""Where the extra bytes of a stopped and rerun install went, from the harness's access log.

usage: resume_bytes.py MANIFEST ACCESS_LOG FIRST_OFFSET RERUN_OFFSET END_OFFSET

The first run's lines lie between the first two byte offsets of the log, the rerun's between
the last two.

For every chunk the first run asked for and the rerun asked for again: what the server sent for
it in the first run, and where the rerun's Range request started (the bytes the engine had
written and kept). The difference never reached the engine: it was in the connections' socket
buffers when the run stopped.
"""
import json
import re
import sys

CHUNK = re.compile(r"/chunks/([0-9a-f]{64})")


def requests(path, start, end):
    with open(path, "rb") as log:
        log.seek(start)
        text = log.read(end - start).decode("utf-8", "replace")
    out = []
    for line in text.splitlines():
        fields = line.split()
        found = CHUNK.search(line)
        if found and len(fields) > 1:
            out.append((int(fields[0]), int(fields[1]), found.group(1)))
    return out


def main():
    manifest = json.load(open(sys.argv[1]))
    size = {c["sha256"]: c["size"] for f in manifest["files"] for c in f["chunks"]}
    first = {}
    log = sys.argv[2]
    start, rerun, end = (int(a) for a in sys.argv[3:6])
    for status, body, digest in requests(log, start, rerun):
        first[digest] = first.get(digest, 0) + body
    again = [(s, b, d) for s, b, d in requests(log, rerun, end) if d in first]
    sent = sum(first[d] for _, _, d in again)
    kept = sum(size[d] - b for s, b, d in again if s == 206)
    mib = 1 << 20
    print("chunks asked for again: {} ({} with a range); the first run was sent {:.2f} MiB of them, "
          "the engine kept {:.2f} MiB, {:.2f} MiB never reached it".format(
              len(again), sum(1 for s, _, _ in again if s == 206), sent / mib, kept / mib,
              (sent - kept) / mib))


if __name__ == "__main__":
    main()
