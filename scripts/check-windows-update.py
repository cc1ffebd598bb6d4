#!/usr/bin/env python3
"""The Windows updater's whole update under Wine, against the Linux request-server.

Usage: scripts/check-windows-update.py WINE WINDOWS_BIN REQUEST_SERVER [CAPTURE_DIR]

WINDOWS_BIN holds lumox-updater.exe, the sample clients lumox_client_1_0.exe and
lumox_client_2_0.exe (tests/windows/SampleClient.cpp) and status_window_show.exe. The server
runs on loopback serving client 2.0; each run gets a scratch folder holding the updater,
CliConfig.ini (Version=1.0) and client 1.0 as lumox.exe. Checked:
  - headless (--headless): the status texts on stdout, exit status 0, lumox.exe is client 2.0,
    CliConfig.ini records Version=2.0, and client 2.0 ran;
  - a delta update (headless): once `request-server publish` has written the block map, the
    updater builds client 2.0 from client 1.0's blocks and reads only the rest, says so, and
    ends as above;
  - with nothing listening at the configured port: the error text, a non-zero exit status,
    client 1.0 and Version=1.0 left as they were, no client started;
  - with its window on a virtual display: the window, its place and size, and its text going
    through the phases (the client area sampled from the screen while the update runs and
    matched against each text drawn by the show program), then the update's result as
    headless. A relay holds the updater's first bytes until its connecting text was seen,
    and the served client is padded so that the download lasts long enough to be seen.
With CAPTURE_DIR the screens of the texts seen are kept there as xwd files.
"""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from wine_screen import (PHASES, TEXTS, TIMEOUT, TITLE, CheckFailed, Display, Image, Program,
                         check, dark_pixels, difference, prepare_wine, wait_for_session)

CLIENT_RAN = "client-ran"
# Padding of the served client in the window run: the download is 8 KiB a round trip, so a
# few MiB keep the window on screen for a while even on a fast machine.
PADDING_MIB = 4


class RequestServer:
    def __init__(self, binary, folder, served):
        self.log = open(os.path.join(folder, "server.log"), "wb")
        self.process = subprocess.Popen(
            [binary, "--bind", "127.0.0.1", "--port", "0", "--root", served,
             "--version", "LUMOX=2.0", "--database", ":memory:"],
            cwd=folder, stdout=subprocess.PIPE, stderr=self.log, text=True)
        found = []
        reported = threading.Event()

        def read_port():
            # Read to the end, so that the server never waits on a full pipe.
            for line in self.process.stdout:
                if not found and line.startswith("listening on 127.0.0.1:"):
                    found.append(int(line.rsplit(":", 1)[1]))
                    reported.set()
            reported.set()

        threading.Thread(target=read_port, daemon=True).start()
        reported.wait(TIMEOUT)
        if not found:
            self.close()
            raise CheckFailed(f"request-server did not report its port (log: {self.log.name})")
        self.port = found[0]

    def close(self):
        self.process.terminate()
        self.process.wait()
        self.log.close()


def unused_port():
    """A loopback port nothing listens on: one the system just handed out and took back."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class HeldRelay:
    """A loopback relay to the server that passes the updater's bytes on only once released:
    the updater then shows its connecting text until the check has seen it."""

    def __init__(self, server_port):
        self.server_port = server_port
        self.released = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.server_port))
            threading.Thread(target=self._pump, args=(client, server, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(server, client, False), daemon=True).start()

    def _pump(self, source, target, held):
        if held:
            self.released.wait()
        try:
            while data := source.recv(65536):
                target.sendall(data)
            target.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        self.released.set()
        self.listener.close()


def read_text(path):
    """A profile file as text: UTF-16 with its mark, or single bytes."""
    data = open(path, "rb").read()
    if data[:2] in (b"\xff\xfe", b"\xfe\xff"):
        return data.decode("utf-16")
    return data.decode("latin-1")


def recorded_version(folder):
    in_section = False
    for line in read_text(os.path.join(folder, "CliConfig.ini")).splitlines():
        line = line.strip()
        if line.startswith("["):
            in_section = line.lower() == "[application]"
        elif in_section and "=" in line:
            key, value = line.split("=", 1)
            if key.strip().lower() == "version":
                return value.strip()
    return None


class Run:
    """One scratch folder set up for an update: the updater, CliConfig.ini and client 1.0."""

    def __init__(self, root, name, bin_dir, port):
        self.folder = os.path.join(root, name)
        os.makedirs(self.folder)
        with open(os.path.join(bin_dir, "lumox-updater.exe"), "rb") as f:
            self.write("lumox-updater.exe", f.read())
        with open(os.path.join(bin_dir, "lumox_client_1_0.exe"), "rb") as f:
            self.old_client = f.read()
        self.write("lumox.exe", self.old_client)
        self.write("CliConfig.ini", "[Application]\r\nServer Ip=127.0.0.1\r\nVersion=1.0\r\n"
                   f"Server Port={port}\r\n".encode("ascii"))
        self.updater = os.path.join(self.folder, "lumox-updater.exe")

    def write(self, name, data):
        with open(os.path.join(self.folder, name), "wb") as f:
            f.write(data)

    def client(self):
        with open(os.path.join(self.folder, "lumox.exe"), "rb") as f:
            return f.read()

    def marker(self):
        path = os.path.join(self.folder, CLIENT_RAN)
        if not os.path.exists(path):
            return None
        with open(path, encoding="utf-8") as f:
            return f.read().strip()

    def wait_marker(self):
        # The updater starts the client and ends without waiting for it.
        deadline = time.monotonic() + TIMEOUT
        while self.marker() is None and time.monotonic() < deadline:
            time.sleep(0.1)
        return self.marker()

    def check_updated(self, new_client):
        check(self.client() == new_client, "lumox.exe is now the served client 2.0")
        check(recorded_version(self.folder) == "2.0", "CliConfig.ini records Version=2.0")
        ran = self.wait_marker()
        check(ran == "Lumox client 2.0 ran", f"the new client ran ({ran!r})")


def run_headless(wine, run, env):
    started = time.monotonic()
    try:
        done = subprocess.run([wine, run.updater, "--headless"], env=env, capture_output=True,
                              timeout=2 * TIMEOUT)
    except subprocess.TimeoutExpired:
        raise CheckFailed(f"the updater did not end within {2 * TIMEOUT:.0f} s") from None
    out = done.stdout.decode("utf-8", "replace").replace("\r", "")
    err = done.stderr.decode("utf-8", "replace").replace("\r", "")
    return done.returncode, out, err, time.monotonic() - started


def check_headless(wine, bin_dir, work, port, new_client, env):
    print("== headless")
    wait_for_session(wine)
    run = Run(work, "headless", bin_dir, port)
    status, out, err, took = run_headless(wine, run, env)
    print(out, end="")
    check(status == 0, f"the updater exits 0 (got {status}; stderr: {err.strip()!r})")
    lines = [line for line in out.splitlines() if line]
    expected = [TEXTS[name] for name in ("connecting", "checking", "downloading", "starting")]
    check([line for line in lines if line in expected] == expected,
          "its status texts, in order: connecting, checking, downloading, starting")
    run.check_updated(new_client)
    print(f"headless update in {took:.1f} s")
    return took


def check_delta(wine, bin_dir, work, port, server_bin, served, new_client, env):
    print("== delta update")
    staged = os.path.join(work, "client-2.0.exe")
    with open(staged, "wb") as f:
        f.write(new_client)
    subprocess.run([server_bin, "publish", "--root", served, "--name", "LUMOX.EXE", "--from",
                    staged, "--version", "LUMOX=2.0"], check=True, capture_output=True)
    check(os.path.exists(os.path.join(served, "LUMOX.EXE.MAP")), "publish wrote the block map")
    run = Run(work, "delta", bin_dir, port)
    status, out, err, took = run_headless(wine, run, env)
    print(out, end="")
    check(status == 0, f"the updater exits 0 (got {status}; stderr: {err.strip()!r})")
    check(any(line.startswith("delta update: reused ") for line in out.splitlines()),
          "it reports what it reused and read")
    run.check_updated(new_client)
    print(f"delta update in {took:.1f} s")


def check_unreachable(wine, bin_dir, work, env):
    print("== server not reachable")
    run = Run(work, "unreachable", bin_dir, unused_port())
    status, out, err, _ = run_headless(wine, run, env)
    print(out + err, end="")
    check(status != 0, f"the updater exits non-zero ({status})")
    check("Failed to connect server(SetConnected)" in err or "Can not open connection" in err,
          "stderr says the server could not be reached")
    check(TEXTS["starting"] not in out, "the client is not started")
    check(run.client() == run.old_client, "lumox.exe is still client 1.0")
    check(recorded_version(run.folder) == "1.0", "CliConfig.ini still records Version=1.0")
    check(run.marker() is None, "no client ran")


class Sampler:
    """Reads a box of the screen again and again in a thread and keeps each new content with
    the whole screen at that moment: a status text may be on screen for a few milliseconds."""

    def __init__(self, display, box):
        self.display, self.box = display, box
        self.frames = []  # (raw rows, screen)
        self.stopping = threading.Event()
        header = struct.unpack(">25I", display.framebuffer[:100])
        self.layout = (header[0] + header[19] * 12, header[11] // 8, header[12])
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()

    def _rows(self):
        fb = self.display.framebuffer
        left, top, width, height = self.box
        header_size, stride, line = self.layout
        return b"".join(fb[header_size + (top + y) * line + left * stride:
                           header_size + (top + y) * line + (left + width) * stride]
                        for y in range(height))

    def _sample(self):
        while not self.stopping.is_set():
            rows = self._rows()
            if not self.frames or rows != self.frames[-1][0]:
                self.frames.append((rows, self.display.screen()))
            time.sleep(0.002)

    def stop(self):
        self.stopping.set()
        self.thread.join()

    def wait_for(self, name, references):
        """Waits, bounded, until a content kept so far shows the text name."""
        deadline = time.monotonic() + TIMEOUT
        looked = 0
        while time.monotonic() < deadline:
            frames = self.frames[looked:]
            looked += len(frames)
            for _, screen in frames:
                if match_phase(dark_pixels(Image(screen).region(*self.box)), references) == name:
                    return True
            time.sleep(0.05)
        return False

    def regions(self):
        """Each content kept, as rows of (r, g, b), with its screen."""
        return [(Image(screen).region(*self.box), screen) for _, screen in self.frames]


def reference_texts(wine, show_exe, display):
    """The client area showing each status text, drawn by the updater's window in the show
    program; and where the window and its client area are."""
    program = Program(wine, show_exe, display.env())
    try:
        check(program.reply() == "shown", "the show program started")
        # The pointer stays in the corner for the updater's run too.
        check(program.ask("pointer 0 0") == "done pointer", "pointer moved off the window")
        check(program.ask("caption " + TITLE) == "done caption", "caption set")
        frame = display.wait_window(TITLE)
        info = program.ask("info").split()
        client = (int(info[4]), int(info[5]), int(info[1]), int(info[2]))
        check(client[2:] == (346, 63), f"the window's client area is 346x63: {info[1:3]}")
        references, previous = {}, set()
        for name in PHASES:
            check(program.ask("text " + TEXTS[name]) == "done text", f"reference text: {name}")
            deadline = time.monotonic() + TIMEOUT
            while True:
                pixels = dark_pixels(display.region(client))
                if difference(pixels, previous) > 0.3 or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            check(len(pixels) > 30 and difference(pixels, previous) > 0.3,
                  f"reference text drawn: {name}")
            references[name] = previous = pixels
        check(program.ask("quit") == "bye", "the show program ends")
        program.process.wait(timeout=TIMEOUT)
    finally:
        program.close()
    return frame, client, references


def match_phase(pixels, references):
    if len(pixels) < 30:
        return None
    name, share = min(((n, difference(pixels, ref)) for n, ref in references.items()),
                      key=lambda item: item[1])
    return name if share < 0.1 else None


def check_window(wine, bin_dir, work, port, new_client, captures):
    print("== with its window")
    relay = HeldRelay(port)
    run = Run(work, "window", bin_dir, relay.port)
    display = Display()
    try:
        prepare_wine(wine, display)
        frame, client, references = reference_texts(
            wine, os.path.join(bin_dir, "status_window_show.exe"), display)
        display.wait_window(TITLE, present=False)
        sampler = Sampler(display, client)
        started = time.monotonic()
        updater = subprocess.Popen([wine, run.updater], env=display.env(),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            shown = display.wait_window(TITLE)
            check(shown[1:] == frame[1:], f"the updater's window is there, as the status window "
                                          f"is drawn: {shown[1]}x{shown[2]}+{shown[3]}+{shown[4]}")
            check(abs(2 * shown[3] + shown[1] - 1024) <= 1 and
                  abs(2 * shown[4] + shown[2] - 768) <= 1, "centred on the screen")
            check(sampler.wait_for("connecting", references),
                  "the window shows its connecting text while the server's answer is held")
            relay.released.set()
            status = updater.wait(timeout=2 * TIMEOUT)
        except subprocess.TimeoutExpired:
            raise CheckFailed(f"the updater did not end within {2 * TIMEOUT:.0f} s") from None
        finally:
            if updater.poll() is None:
                updater.kill()
            out, err = updater.communicate()
            sampler.stop()
        took = time.monotonic() - started
        check(status == 0, f"the updater exits 0 (got {status}; "
                           f"stderr: {err.decode('utf-8', 'replace').strip()!r})")
        seen = []
        for region, screen in sampler.regions():
            name = match_phase(dark_pixels(region), references)
            if name and (not seen or seen[-1] != name):
                seen.append(name)
                if captures:
                    with open(os.path.join(captures, f"{len(seen):02d}-{name}.xwd"), "wb") as f:
                        f.write(screen)
        print("texts seen:", ", ".join(seen))
        check(seen == sorted(seen, key=PHASES.index), "the texts follow the phases' order")
        check(seen[0] in ("wait", "connecting") and seen[-1] == "starting",
              "the window's text changed from the first status text to the last, "
              "starting the program")
        check("downloading" in seen, "the download's text was on screen")
        run.check_updated(new_client)
    finally:
        relay.close()
        display.close()
    print(f"update with the window in {took:.1f} s")
    return took


def main():
    if len(sys.argv) not in (4, 5):
        print(__doc__, file=sys.stderr)
        return 2
    wine, bin_dir, server_bin = (os.path.abspath(arg) for arg in sys.argv[1:4])
    captures = sys.argv[4] if len(sys.argv) == 5 else None
    if captures:
        os.makedirs(captures, exist_ok=True)
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    try:
        with tempfile.TemporaryDirectory(prefix="lumox-wine-update.") as work:
            served = os.path.join(work, "served")
            os.makedirs(served)
            with open(os.path.join(bin_dir, "lumox_client_2_0.exe"), "rb") as f:
                new_client = f.read()
            with open(os.path.join(served, "LUMOX.EXE"), "wb") as f:
                f.write(new_client)
            server = RequestServer(server_bin, work, served)
            try:
                print(f"request-server on 127.0.0.1:{server.port} serves client 2.0")
                headless = check_headless(wine, bin_dir, work, server.port, new_client, env)
                check_delta(wine, bin_dir, work, server.port, server_bin, served, new_client, env)
                check_unreachable(wine, bin_dir, work, env)
                # A Windows program runs with bytes appended after its image. The block map
                # no longer fits the file: the window run downloads the whole client.
                new_client += bytes(PADDING_MIB << 20)
                with open(os.path.join(served, "LUMOX.EXE"), "wb") as f:
                    f.write(new_client)
                window = check_window(wine, bin_dir, work, server.port, new_client, captures)
            finally:
                server.close()
    except CheckFailed as failure:
        print("FAILED: Windows updater end to end:", failure, file=sys.stderr)
        return 1
    print(f"Windows updater end to end: OK (headless {headless:.1f} s, "
          f"with its window {window:.1f} s, {PADDING_MIB} MiB client)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
