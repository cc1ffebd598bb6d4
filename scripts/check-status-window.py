#!/usr/bin/env python3
"""Checks the updater's Windows status window on a virtual display.

Usage: scripts/check-status-window.py WINE SHOW_EXE [CAPTURE_DIR]

Starts Xvfb, runs the show program (tests/windows/StatusWindowShow.cpp) under Wine, walks it
through the updater's phases and checks each on a capture of the screen (xwd): the window
with its 346x63 client area, centred, the status text drawn and changing, Hangul drawn as
glyphs and not as boxes, and the error boxes. With CAPTURE_DIR the captures are kept there.
Needs Xvfb and xwininfo (x11-utils); standard library only (scripts/wine_screen.py).
"""
import os
import re
import sys
import time

from wine_screen import (CLIENT_H, CLIENT_W, TEXTS, TIMEOUT, TITLE, CheckFailed, Display, Image,
                         Program, check, dark_pixels, difference, prepare_wine)


def red_pixels(region):
    return sum(1 for row in region for r, g, b in row if r > 180 and g < 90 and b < 90)


def segments(pixels):
    """The ink split at empty columns, each piece as its set of pixels relative to its own
    top left corner."""
    pieces, current, last = [], set(), None
    for x in sorted({x for x, _ in pixels}):
        if last is not None and x != last + 1:
            pieces.append(current)
            current = set()
        current |= {(x, y) for px, y in pixels if px == x}
        last = x
    if current:
        pieces.append(current)
    shapes = []
    for piece in pieces:
        left = min(x for x, _ in piece)
        top = min(y for _, y in piece)
        shapes.append(frozenset((x - left, y - top) for x, y in piece))
    return shapes


def alike_pieces(pixels):
    """Pairs of pieces of ink that look the same."""
    shapes = segments(pixels)
    return [(i, j) for i in range(len(shapes)) for j in range(i + 1, len(shapes))
            if difference(shapes[i], shapes[j]) < 0.15]


class Checker:
    def __init__(self, wine, exe, captures):
        self.wine, self.exe, self.captures = wine, exe, captures
        self.count = 0

    def run(self):
        self.display = Display()
        try:
            prepare_wine(self.wine, self.display)
            self.program = Program(self.wine, self.exe, self.display.env())
            try:
                self.window()
                self.phases()
                self.error_boxes()
                self.cursor_and_end()
            finally:
                self.program.close()
        finally:
            self.display.close()

    def capture(self, name, box, ready=lambda region: True):
        """Captures the screen until the region box (left, top, width, height), or the one
        box() gives at the time, satisfies ready, within the time limit; returns the last
        region."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            where = box() if callable(box) else box
            data = self.display.screen()
            region = Image(data).region(*where)
            if ready(region) or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.count += 1
        if self.captures:
            with open(os.path.join(self.captures, f"{self.count:02d}-{name}.xwd"), "wb") as f:
                f.write(data)
        return region

    def window(self):
        p = self.program
        check(p.reply() == "shown", "the show program started")
        # The frame buffer holds the pointer too: out of the way of the captures.
        check(p.ask("pointer 0 0") == "done pointer", "pointer moved off the window")
        check(p.ask("caption " + TITLE) == "done caption", "caption set")
        title, width, height, x, y = self.display.wait_window(TITLE)
        info = p.ask("info")
        print("window:", info)
        m = re.match(r"client (\d+) (\d+) at (-?\d+) (-?\d+) frame (-?\d+) (-?\d+) (-?\d+) "
                     r"(-?\d+) screen (\d+) (\d+) sizable (\d) maximize (\d) minimize (\d) "
                     r"close (\d) font (.*)", info)
        check(m is not None, "the window describes itself")
        v = [int(n) for n in m.groups()[:14]]
        check((v[0], v[1]) == (CLIENT_W, CLIENT_H), f"client area {v[0]}x{v[1]}")
        check(v[10:14] == [0, 0, 0, 1], "fixed frame: not sizable, no maximize or minimize, "
                                        "a close box")
        left, top, right, bottom, screen_w, screen_h = v[4:10]
        check(abs(left + right - screen_w) <= 1 and abs(top + bottom - screen_h) <= 1,
              "centred on the screen")
        check((x, y, width, height) == (left, top, right - left, bottom - top),
              f"the display shows the frame where the window says: {width}x{height}+{x}+{y}")
        check(left <= v[2] and v[2] + CLIENT_W <= right and top < v[3]
              and v[3] + CLIENT_H <= bottom, "the client area lies inside the frame")
        self.client = (v[2], v[3], CLIENT_W, CLIENT_H)
        print("label font:", m.group(15))

    def show_text(self, name, text, previous=None):
        """Sets the status text and returns the dark pixels of the client area once drawn
        and, given the previous ones, changed."""
        check(self.program.ask("text " + text) == "done text", f"text set: {name}")

        def drawn(region):
            pixels = dark_pixels(region)
            return len(pixels) > 30 and (previous is None or difference(pixels, previous) > 0.3)

        region = self.capture(name, self.client, drawn)
        pixels = dark_pixels(region)
        if previous is not None:
            share = difference(pixels, previous)
            check(share > 0.3, f"{name}: the text changed ({share:.0%} of the pixels differ)")
        check(len(pixels) > 30, f"{name}: text drawn ({len(pixels)} dark pixels)")
        background = region[0][0]
        edges = region[:2] + region[-2:] + [row[:2] + row[-2:] for row in region]
        check(all(pixel == background for row in edges for pixel in row),
              f"{name}: the client area is one plain label, background {background}")
        xs = [x for x, _ in pixels]
        ys = [y for _, y in pixels]
        centre_x, centre_y = (min(xs) + max(xs)) / 2, (min(ys) + max(ys)) / 2
        check(abs(centre_x - CLIENT_W / 2) <= 4 and abs(centre_y - CLIENT_H / 2) <= 4,
              f"{name}: text centred (middle at {centre_x:.0f},{centre_y:.0f})")
        return pixels

    def phases(self):
        previous = None
        for name in ("wait", "connecting", "checking", "downloading", "starting"):
            previous = self.show_text(name, TEXTS[name], previous)
        # A missing glyph is drawn as one and the same box, whatever the character. These
        # syllables share no letter: drawn as glyphs, no two pieces of their ink look alike.
        pixels = self.show_text("hangul", "가노두리셔", previous)
        alike = alike_pieces(pixels)
        check(not alike, f"Hangul drawn as glyphs, not boxes ({len(segments(pixels))} pieces, "
                         f"alike: {alike})")

    def boxes(self, title, present):
        """Waits, bounded, until top-level windows titled title other than the status
        window are there (present) or gone; returns them."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            found = [w for w in self.display.windows()
                     if w[0] == title and (w[3], w[4]) != self.frame_at]
            if bool(found) == present or time.monotonic() > deadline:
                return found
            time.sleep(0.1)

    def error_box(self, command, title, text):
        p = self.program
        p.send(f"{command} {text}" if command == "hookerror" else f"{command} {title}|{text}")
        check(bool(self.boxes(title, present=True)), f"{command}: a box titled {title!r} appears")

        def where():
            # Wine may place the box in steps: where it is now.
            found = self.boxes(title, present=True)
            return (found[0][3], found[0][4], found[0][1], found[0][2]) if found else (0, 0, 1, 1)

        region = self.capture(command, where,
                              lambda region: red_pixels(region) > 20 and
                              len(dark_pixels(region)) > 50)
        check(red_pixels(region) > 20, f"{command}: the box shows the error icon")
        check(len(dark_pixels(region)) > 50, f"{command}: the box shows its text")
        p.send("dismiss")
        check(p.reply() == "done " + command, f"{command}: OK closes the box")
        check(not self.boxes(title, present=False), f"{command}: the box is gone")

    def error_boxes(self):
        main = self.display.wait_window(TITLE)
        self.frame_at = (main[3], main[4])
        self.error_box("error", TITLE, "Unable to connect to 10.0.0.1")
        self.error_box("hookerror", "Error", "Connection closed by the server")
        # The status window is still there, showing the last text.
        region = self.capture("after-errors", self.client)
        check(len(dark_pixels(region)) > 50, "the window stays with its text after an error")

    def cursor_and_end(self):
        p = self.program
        check(p.ask("cursor wait") == "cursor wait", "busy cursor: the wait cursor")
        check(p.ask("cursor default") == "cursor arrow", "default cursor: the arrow")
        check(p.ask("quit") == "bye", "the window is destroyed")
        self.display.wait_window(TITLE, present=False)
        p.process.wait(timeout=TIMEOUT)
        time.sleep(0.2)  # the stderr reader finishes with the process
        check(any("Error: no window" in line for line in p.errors),
              "without the window the error hook is the default one again")


def main():
    if len(sys.argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    wine, exe = sys.argv[1], sys.argv[2]
    captures = sys.argv[3] if len(sys.argv) == 4 else None
    if captures:
        os.makedirs(captures, exist_ok=True)
    started = time.monotonic()
    try:
        Checker(wine, exe, captures).run()
    except CheckFailed as failure:
        print("FAILED:", failure, file=sys.stderr)
        return 1
    print(f"status window checked in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
