#!/usr/bin/env python3
"""The whole program on a real desktop, tried as a new user would (CTest e2e.desktop_walk).

desktop_walk_test.py ENGINE VESKU VESKU_WALK OUT_DIR SHOTS_DIR

The fake service, host B and a fresh home A as scripts/run's new user has them (scripts/run_demo.py), but on
a desktop (tests/e2e/desktop.py: Xvfb, a private session bus, xfwm4, xfce4-panel with its notification area).
Three walks, pictures of each in its own folder under SHOTS_DIR:
1. desktop.walk: the first run, a refused sign-in and "retry", the sign-in, the tour, the share list, a
   public link made, the transfer panel during B's download, the tray menu's exit. Around it the run checks
   that the browser sat on the dialog after "retry", that the public-links panel grew to show the new link,
   and that the notification area shows exactly one item of the program.
2. desktop_second.walk: a second start of the installed program, ended from the tray: exit status 0 and
   no crash report.
3. desktop_uninstall.walk: "vesku -u", its page seen while it runs: exit status 0, and what the
   installation made is gone but the share folder.
Exit 0 passed, 1 failed, 77 skipped: a program the desktop or the walk needs is missing (under CI=true that
fails instead).
"""
import os
import re
import shutil
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import desktop  # noqa: E402
from desktop import run_demo  # noqa: E402

SKIPPED = 77
ACCOUNT_HOME = "A"
# The walk waits for this file in WALK_GATE before it ends the program: the run counts the notification
# area's items first.
GATE_FILE = "tray counted"
GATE_STEP = 'file "${WALK_GATE}/tray counted"'
# The uninstallation walk's step after the one that saw its page: the held unregistration may go on.
PAGE_SEEN_STEP = re.compile(r"\] \d+ exit$")
# Where the crash filter writes its reports, in the data folder.
CRASH_FOLDER = "diag"


def inside(inner, outer):
    """Whether the rectangle inner (w, h, x, y) lies within outer."""
    w, h, x, y = inner
    ow, oh, ox, oy = outer
    return ox <= x and oy <= y and x + w <= ox + ow and y + h <= oy + oh


def check_browser_on_dialog(lines):
    dialog, browser = run_demo.geometries(lines, "Install"), run_demo.geometries(lines, "Sign in")
    if not dialog or not browser:
        raise run_demo.Fail("the walk printed no geometry of the dialog and its browser after \"retry\"")
    if not inside(browser[-1], dialog[-1]):
        raise run_demo.Fail(f"after \"retry\" the browser {browser[-1]} is not on the dialog {dialog[-1]}")
    run_demo.step(f"after \"retry\" the browser {browser[-1]} sits on the dialog {dialog[-1]}")


def check_link_panel_grew(lines):
    heights = [g[1] for g in run_demo.geometries(lines, "public link")]
    if len(heights) != 2:
        raise run_demo.Fail(f"the walk printed {len(heights)} geometries of the public-links panel, not 2")
    if heights[1] <= heights[0]:
        raise run_demo.Fail(f"the public-links panel kept its height ({heights[0]} -> {heights[1]} px) when the "
                            "link it made showed")
    run_demo.step(f"the public-links panel grew from {heights[0]} to {heights[1]} px to show its new link")


class TrayCount:
    """When the walk reaches its gate: counts the notification area's items of the program, asks its
    status-notifier item for the program's menu as the panel does on a right click, and opens the gate (the walk
    then picks from the menu)."""

    def __init__(self, screen, log, gate):
        self.screen, self.log, self.gate = screen, log, gate
        self.items = None
        self.error = None

    def on_line(self, line):
        if GATE_STEP not in line or self.items is not None:
            return
        try:
            pids = set(run_demo.program_pids(self.log))
            # The status-notifier item or the embedded icon may still be on its way; one of them is enough
            # to start counting.
            desktop.wait_for(lambda: self.screen.tray_items(pids), "the program's item in the notification area")
            self.items = self.screen.tray_items(pids)
            status = [item for item in self.items if item.startswith("org.")]
            if not status:
                raise run_demo.Fail("the program has no status-notifier item in the panel")
            self.screen.open_item_menu(status[0], 1200, 990)
        except run_demo.Fail as error:
            self.error = error
            self.items = self.items or []
        finally:
            with open(os.path.join(self.gate, GATE_FILE), "w"):
                pass


def start_walk(walk, script, env, shots, log, on_line=None):
    """A walk over a program this run starts itself (not the first run's, which run_demo.run_walk drives); its
    output lines go to on_line as they come."""
    os.makedirs(shots, exist_ok=True)
    walker = subprocess.Popen([walk, "--shots", shots, "--log", log, os.path.join(HERE, script)], env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def read():
        for line in walker.stdout:
            print("  walk " + line, end="", flush=True)
            if on_line is not None:
                on_line(line)

    walker.reader = threading.Thread(target=read, daemon=True)
    walker.reader.start()
    return walker


def finish(walker, program, what):
    """Waits for a walk and its program; the program's exit status."""
    walker.wait()
    walker.reader.join(timeout=10)
    if walker.returncode != 0:
        run_demo.stop_child(program)
        raise run_demo.Fail(f"the walk of {what} stopped (exit {walker.returncode})")
    try:
        return program.wait(timeout=run_demo.STEP_DEADLINE)
    except subprocess.TimeoutExpired:
        run_demo.stop_child(program)
        raise run_demo.Fail(f"{what} did not end")


def crash_reports(data):
    folder = os.path.join(data, CRASH_FOLDER)
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def leftovers(home):
    """What the installation made that is still there after the uninstallation."""
    config = os.path.join(home, "config", "quorbel-vesku")
    left = []
    for root, _, files in os.walk(config):
        for name in files:
            if name == "protect.key" or name.endswith((".key", ".der")) and "root" not in root.split(os.sep):
                left.append(os.path.relpath(os.path.join(root, name), home))
    for folder in ("Desktop", os.path.join("data", "applications"), os.path.join("data", "quorbel-vesku")):
        if os.path.isdir(os.path.join(home, folder)):
            left.append(folder)
    return left


def desktop_walk(engine, vesku, walk, demo_dir, shots, hosts, cleanup):
    fake = run_demo.Fake(os.path.join(demo_dir, "fake-service"))
    hosts.append(fake)
    fake.control({"cmd": "seed", "accounts": [{"email": run_demo.ACCOUNT, "password": run_demo.PASSWORD}]})
    home_a, home_b = os.path.join(demo_dir, ACCOUNT_HOME), os.path.join(demo_dir, "B")
    for home in (home_a, home_b):
        run_demo.prepare_home(home, fake.ready)
    screen = desktop.Desktop(demo_dir)
    cleanup.append(screen.stop)
    run_demo.step(f"the desktop runs on {screen.screen.name}: xfwm4 ({screen.window_manager()}), xfce4-panel, a "
                  "session bus")
    app = run_demo.App(vesku, home_a)
    cleanup.append(lambda: run_demo.end_program(app.log()))
    app.env.update(DISPLAY=screen.env["DISPLAY"], DBUS_SESSION_BUS_ADDRESS=screen.env["DBUS_SESSION_BUS_ADDRESS"],
                   WALK_GATE=demo_dir)
    run_demo.trust_ca_for_browser(home_a, fake.ready["ca"])
    fake.control({"cmd": "gateway_neighbors", "none": True})
    folder_a = os.path.join(home_a, "My Vesku")
    joiner = run_demo.Joiner(engine, fake, hosts, home_b, folder_a, app.log())
    cleanup.append(joiner.stopping.set)
    joiner.start()
    tray = TrayCount(screen, app.log(), demo_dir)

    def on_line(line):
        joiner.walk_says(line)
        tray.on_line(line)

    first = subprocess.Popen([vesku], env=app.env, stdin=subprocess.DEVNULL)
    cleanup.append(lambda: run_demo.stop_child(first))
    run_demo.step(f"vesku runs its first run in home A (process {first.pid})")
    failures = []

    def failed(text):
        run_demo.step(f"NOT AS IT SHOULD BE: {text}")
        failures.append(text)
    lines = run_demo.run_walk(walk, os.path.join(HERE, "desktop.walk"), app, folder_a,
                              os.path.join(shots, "1-first-run"), on_line)
    if joiner.error is not None:
        raise run_demo.Fail(f"host B: {joiner.error}")
    if run_demo.sha256(os.path.join(folder_a, run_demo.LARGE_FILE)) != joiner.large_digest:
        raise run_demo.Fail(f"{run_demo.LARGE_FILE} from B is not in A's My Vesku with B's SHA-256")
    run_demo.step("B's files arrived in A's My Vesku; the transfer panel showed on the way")
    for check in (lambda: check_browser_on_dialog(lines), lambda: check_link_panel_grew(lines)):
        try:
            check()
        except run_demo.Fail as error:
            failed(str(error))
    if tray.error is not None or tray.items is None or len(tray.items) != 1:
        failed(f"the notification area showed {len(tray.items or [])} items of the program, not one: "
                        f"{tray.items} {tray.error or ''}")
    else:
        run_demo.step(f"the notification area showed one item of the program ({tray.items[0]})")

    data = os.path.join(home_a, "data", "quorbel-vesku")
    installed = os.path.join(data, "vesku.exe")
    os.remove(os.path.join(demo_dir, GATE_FILE))
    second_tray = TrayCount(screen, app.log(), demo_dir)
    second = subprocess.Popen([installed], env=app.env, stdin=subprocess.DEVNULL)
    cleanup.append(lambda: run_demo.stop_child(second))
    status = finish(start_walk(walk, "desktop_second.walk", app.env, os.path.join(shots, "2-second-start"),
                               app.log(), second_tray.on_line), second, "the second start")
    if second_tray.error is not None:
        failed(f"the second start's tray: {second_tray.error}")
    reports = crash_reports(data)
    if status != 0 or reports:
        failed(f"the second start ended with status {status} and crash reports {reports}")
    else:
        run_demo.step("the second start ended from its tray menu with status 0 and no crash report")

    # The service holds the computer's unregistration until the walk has seen the uninstallation's page: a
    # fast service would end it before a person could read it.
    fake.control({"cmd": "fault", "kind": "hold", "path": "UnregisterHostV3", "count": 1})

    def release(line):
        if PAGE_SEEN_STEP.search(line.rstrip("\n")):
            fake.control({"cmd": "release"})

    uninstall = subprocess.Popen([installed, "-u"], env=app.env, stdin=subprocess.DEVNULL)
    cleanup.append(lambda: run_demo.stop_child(uninstall))
    cleanup.append(lambda: fake.control({"cmd": "release"}))
    status = finish(start_walk(walk, "desktop_uninstall.walk", app.env, os.path.join(shots, "3-uninstall"),
                               app.log(), release), uninstall, "\"vesku -u\"")
    if status != 0:
        failed(f"\"vesku -u\" ended with status {status}")
    # The clean-up program removes the data folder once the uninstaller has ended.
    try:
        desktop.wait_for(lambda: not leftovers(home_a), "the uninstallation's clean-up")
        run_demo.step("\"vesku -u\" showed its page and removed what the installation made")
    except run_demo.Fail:
        failed(f"after \"vesku -u\" these are left: {leftovers(home_a)}")
    if not os.path.isdir(folder_a):
        failed("\"vesku -u\" removed the share folder My Vesku")
    if failures:
        raise run_demo.Fail("; ".join(failures))
    run_demo.step(f"the walk on the desktop is done; its pictures are in {shots}")


def main():
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    engine, vesku, walk, out_dir, shots = sys.argv[1:]
    absent = desktop.missing()
    if absent:
        if os.environ.get("CI") == "true":
            print(f"FAILED: not installed: {' '.join(absent)}")
            return 1
        print(f"skipped: not installed: {' '.join(absent)}")
        return SKIPPED
    demo_dir = os.path.abspath(out_dir)
    shutil.rmtree(demo_dir, ignore_errors=True)
    os.makedirs(demo_dir, mode=0o700)
    shutil.rmtree(shots, ignore_errors=True)
    os.makedirs(shots, exist_ok=True)
    os.environ.pop("DISPLAY", None)
    hosts, cleanup, failed = [], [], None
    try:
        desktop_walk(engine, vesku, walk, demo_dir, shots, hosts, cleanup)
    except (run_demo.Fail, subprocess.CalledProcessError, OSError) as error:
        failed = error
    except KeyboardInterrupt:
        failed = run_demo.Fail("interrupted")
    for undo in reversed(cleanup):
        undo()
    for process in reversed(hosts):
        if isinstance(process, run_demo.Host):
            process.stop()
    if failed is not None:
        print(f"FAILED: {failed}", file=sys.stderr)
        print("--- client A: last log lines ---", file=sys.stderr)
        sys.stderr.writelines(run_demo.read_tail(os.path.join(demo_dir, ACCOUNT_HOME, "data", "quorbel-vesku",
                                                              "vesku.log"), 40))
    for process in hosts:
        if isinstance(process, run_demo.Fake):
            process.stop()
    return 1 if failed is not None else 0


if __name__ == "__main__":
    sys.exit(main())
