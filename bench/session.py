#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the sessions that bench/run measures tracklist on.

session.py OUT_DIR [COMMANDS]
    The standard session: OUT_DIR/data.txt with 95 tracks and
    OUT_DIR/input.txt with COMMANDS (default 20000) menu commands of every
    kind, then 0: searches by name and by artist that hit and that miss
    (some typed on the choice line), sorts, deletes that find their track and
    that do not, adds (to a list that soon fills, so most answer LIST FULL!),
    and unlisted choices (numbers and words). The commands are drawn from a
    generator of its own with a fixed seed, so the same COMMANDS give the
    same bytes on every machine and Python. Prints what the program should
    answer: one line of counts, NAME=VALUE, that bench/run checks against the
    program's output.

session.py --big OUT_FILE
    A data.txt of 300,000 records, 22,500,000 bytes (75 bytes a record).
"""
import os
import sys

MAX_LIST_SIZE = 100
SEED = 20261222


class Draw:
    """A 64-bit linear congruential generator: the same numbers everywhere."""

    def __init__(self, seed):
        self.state = seed

    def below(self, n):
        self.state = (self.state * 6364136223846793005 + 1442695040888963407) % 2**64
        return (self.state >> 33) % n


class Catalogue:
    """What the program holds: slots in use, blank ones emptied in place."""

    def __init__(self, tracks):
        self.tracks = [list(t) for t in tracks][:MAX_LIST_SIZE]

    def add(self, name, artist):
        if len(self.tracks) == MAX_LIST_SIZE:
            return False
        self.tracks.append([name, artist])
        return True

    def delete(self, name):
        for track in self.tracks:
            if track[0] == name:
                track[0] = track[1] = b""
                return True
        return False

    def sort(self):
        self.tracks.sort(key=lambda t: (t[1], t[0]))

    def find(self, field, text):
        return any(t[field] == text for t in self.tracks)

    def named(self, field):
        return [t[field] for t in self.tracks if t[0]]


def session(commands):
    draw = Draw(SEED)
    tracks = [(b"Track %03d" % i, b"Artist %02d" % (i % 37)) for i in range(95)]
    data = b"".join(name + b"\n" + artist + b"\n" for name, artist in tracks)
    catalogue = Catalogue(tracks)
    counts = dict.fromkeys(
        ["found", "not_found", "added", "full", "deleted", "delete_missed", "sorted", "unlisted"], 0)

    def text_for(field, hit):
        present = catalogue.named(field)
        if hit and present:
            return present[draw.below(len(present))]
        # Near misses: a number past the file's, another case, a space more.
        stem = [b"Track ", b"Artist "][field]
        kind = draw.below(3)
        if kind == 0:
            return stem + b"%03d" % (200 + draw.below(800))
        if kind == 1:
            return stem.lower() + b"%02d" % draw.below(37)
        return stem + b"%02d " % draw.below(37)

    parts = []
    for i in range(commands):
        kind = draw.below(8)
        if kind in (0, 1, 2, 3):  # searches: 4 by name, 5 by artist
            choice, field = (b"5", 0) if kind < 2 else (b"4", 1)
            text = text_for(field, draw.below(2) == 0)
            found = catalogue.find(field, text)
            counts["found" if found else "not_found"] += 1
            separator = b" " if draw.below(4) == 0 else b"\n"
            parts.append(choice + separator + text + b"\n")
        elif kind == 4:
            catalogue.sort()
            counts["sorted"] += 1
            parts.append(b"2\n")
        elif kind == 5:
            # One delete in fifty takes a track, so that about half of the
            # catalogue is left at the end of the standard session.
            name = text_for(0, draw.below(50) == 0)
            counts["deleted" if catalogue.delete(name) else "delete_missed"] += 1
            parts.append(b"3\n" + name + b"\n")
        elif kind == 6:
            name, artist = b"New %d" % i, b"Artist %02d" % draw.below(37)
            counts["added" if catalogue.add(name, artist) else "full"] += 1
            parts.append(b"1\n" + name + b"\n" + artist + b"\n")
        else:
            counts["unlisted"] += 1
            parts.append([b"7\n", b"-1\n", b"99\n", b"list\n"][draw.below(4)])
    parts.append(b"0\n")
    return data, b"".join(parts), counts


def big_file():
    # 75 bytes a record: a 44-byte name and a 29-byte artist, each with its
    # newline.
    records = []
    for i in range(300000):
        name = b"Track %06d from the big catalogue, disc %02d" % (i, i % 100)
        artist = b"Artist %02d and the Big Records" % (i % 97)
        records.append(name + b"\n" + artist + b"\n")
    data = b"".join(records)
    assert len(data) == 22500000, len(data)
    return data


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--big":
        with open(sys.argv[2], "wb") as f:
            f.write(big_file())
        return
    out = sys.argv[1]
    commands = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    os.makedirs(out, exist_ok=True)
    data, script, counts = session(commands)
    with open(os.path.join(out, "data.txt"), "wb") as f:
        f.write(data)
    with open(os.path.join(out, "input.txt"), "wb") as f:
        f.write(script)
    print(" ".join("%s=%d" % item for item in counts.items()))


if __name__ == "__main__":
    main()
