"""Screen checks of Wine programs on a virtual display: shared by the scripts that look at the
updater's window (check-status-window.py, check-windows-update.py).

Xvfb runs with its frame buffer in a file (-fbdir), which is an xwd image of the screen: a
capture is a read of that file, fast enough to sample a window many times a second. Needs
Xvfb and xwininfo (x11-utils); standard library only.
"""
import mmap
import os
import queue
import re
import struct
import subprocess
import tempfile
import threading
import time

CLIENT_W, CLIENT_H = 346, 63
TITLE = "Lumox Downloader"
TEXTS = {
    "wait": "업데이트 하는 동안 기다려주시기 바랍니다...",
    "connecting": "서버에 접속중입니다...",
    "checking": "버전을 검사합니다...",
    "downloading": "업데이트된 정보를 내려받습니다...",
    "starting": "프로그램을 시작합니다...",
}
PHASES = ("wait", "connecting", "checking", "downloading", "starting")
# Wine starts slowly the first time in a prefix; every wait is bounded by this.
TIMEOUT = 60.0


class CheckFailed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise CheckFailed(message)
    print("ok:", message)


class Image:
    """A 24/32-bit ZPixmap screen capture in xwd's format."""

    def __init__(self, data):
        header = struct.unpack(">25I", data[:100])
        header_size, version, pixmap_format, depth, width, height = header[:6]
        self.bytes_per_line = header[12]
        # 32 bits a pixel, or 24 (packed, the lines padded) when xwd captures Wine's display.
        self.stride = header[11] // 8
        if version != 7 or pixmap_format != 2 or depth != 24 or self.stride not in (3, 4):
            raise CheckFailed(f"unexpected xwd capture format: {header[:13]}")
        ncolors = header[19]
        # Byte order of the pixels: 0 little-endian (LSBFirst).
        self.little = header[7] == 0
        self.width, self.height = width, height
        offset = header_size + ncolors * 12
        self.pixels = data[offset:offset + self.bytes_per_line * height]

    def rgb(self, x, y):
        i = y * self.bytes_per_line + x * self.stride
        b = self.pixels[i:i + self.stride]
        if self.little:
            return (b[2], b[1], b[0])
        return tuple(b[-3:])

    def region(self, left, top, width, height):
        return [[self.rgb(x, y) for x in range(left, left + width)]
                for y in range(top, top + height)]


def dark(pixel):
    # Ink, anti-aliased edges included, on the light button-face background.
    return sum(pixel) < 3 * 170


def dark_pixels(region):
    return {(x, y) for y, row in enumerate(region) for x, pixel in enumerate(row) if dark(pixel)}


def difference(a, b):
    """Share of the dark pixels of two captures that only one of them has."""
    return len(a ^ b) / max(1, len(a | b))


class Display:
    """An Xvfb display whose screen is readable as a file."""

    def __init__(self):
        self.fbdir = tempfile.TemporaryDirectory(prefix="wine-screen.")
        read_end, write_end = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
             "-nolisten", "tcp", "-noreset", "-fbdir", self.fbdir.name],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as report:
            number = report.readline().strip()
        if not number:
            raise CheckFailed("Xvfb did not start")
        self.name = ":" + number
        with open(os.path.join(self.fbdir.name, "Xvfb_screen0"), "rb") as f:
            self.framebuffer = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)

    def close(self):
        self.framebuffer.close()
        self.server.terminate()
        self.server.wait()
        self.fbdir.cleanup()

    def env(self):
        return dict(os.environ, DISPLAY=self.name)

    def screen(self):
        """A capture of the whole screen: its xwd image, as Xvfb has it now."""
        return self.framebuffer[:]

    def region(self, box):
        """The pixels of box (left, top, width, height) as they are now, read in place."""
        return Image(self.framebuffer).region(*box)

    def windows(self):
        # A window destroyed while xwininfo walks the tree fails the walk: walk again.
        for _ in range(10):
            done = subprocess.run(["xwininfo", "-root", "-tree"], env=self.env(),
                                  capture_output=True, text=True)
            if done.returncode == 0:
                break
        else:
            raise CheckFailed(f"xwininfo fails: {done.stderr.strip()}")
        out = done.stdout
        found = []
        for line in out.splitlines():
            m = re.match(r'\s*(0x[0-9a-f]+) "(.*)": .* (\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)',
                         line)
            if m:
                found.append((m.group(2), int(m.group(3)), int(m.group(4)),
                              int(m.group(5)), int(m.group(6))))
        return found

    def wait_window(self, title, present=True):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            matches = [w for w in self.windows() if w[0] == title]
            if bool(matches) == present:
                return matches[0] if matches else None
            time.sleep(0.1)
        raise CheckFailed(f"window {title!r} {'did not appear' if present else 'stayed'}; "
                          f"windows: {[w for w in self.windows() if w[0]]}")


class Program:
    """A Wine program driven line by line on stdin, its stdout read as lines and its stderr
    kept."""

    def __init__(self, wine, exe, env):
        self.process = subprocess.Popen([wine, exe], env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.errors = []
        threading.Thread(target=self._read, args=(self.process.stdout, self.lines.put),
                         daemon=True).start()
        threading.Thread(target=self._read, args=(self.process.stderr, self.errors.append),
                         daemon=True).start()

    @staticmethod
    def _read(stream, put):
        for raw in stream:
            put(raw.decode("utf-8", "replace").rstrip("\r\n"))

    def send(self, line):
        self.process.stdin.write((line + "\n").encode("utf-8"))
        self.process.stdin.flush()

    def reply(self):
        try:
            return self.lines.get(timeout=TIMEOUT)
        except queue.Empty:
            raise CheckFailed("the program did not answer") from None

    def ask(self, line):
        self.send(line)
        return self.reply()

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


def wait_for_session(wine):
    """Waits for the prefix's running session to end: the Wine processes of a prefix share
    one, whose desktop is on the display of its first process."""
    wineserver = os.path.join(os.path.dirname(wine), "wineserver")
    subprocess.run([wineserver, "-w"], check=True, timeout=TIMEOUT)


def prepare_wine(wine, display):
    """Readies the prefix for programs on display: no session of another display, and frames
    drawn by Wine itself, as no window manager runs on the virtual display."""
    wait_for_session(wine)
    subprocess.run([wine, "reg", "add", r"HKCU\Software\Wine\X11 Driver", "/v",
                    "Decorated", "/d", "N", "/f"], env=display.env(), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=TIMEOUT)
