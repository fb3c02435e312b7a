"""A desktop as a new user has one, for the end-to-end walks: an Xvfb of our own, a private session bus, the
xfwm4 window manager and one xfce4-panel at the bottom (task list, notification area), each with a home of
its own under the walk's folder; and what the walks read of it (the notification area's items).

Desktop(folder) starts it and waits until the window manager and the panel's status-notifier watcher are
there; stop() ends what it started. MISSING names the programs it needs that are not installed.
"""
import os
import re
import select
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import run_demo  # noqa: E402  (the fake service, the homes and the Xvfb of scripts/run)

PROGRAMS = ("Xvfb", "dbus-daemon", "xfwm4", "xfce4-panel", "xprop", "xwininfo", "gdbus", "chromium", "certutil")
WATCHER = "org.kde.StatusNotifierWatcher"
START_DEADLINE = 60.0

# One panel along the bottom edge: the task list, a spacer and the notification area, which hosts both
# status-notifier items and embedded icons.
PANEL_XML = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=8;x=640;y=1010"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="30"/>
      <property name="icon-size" type="uint" value="22"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
        <value type="int" value="2"/>
        <value type="int" value="3"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="tasklist"/>
    <property name="plugin-2" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
      <property name="style" type="uint" value="0"/>
    </property>
    <property name="plugin-3" type="string" value="systray">
      <property name="square-icons" type="bool" value="true"/>
    </property>
  </property>
</channel>
"""


def missing():
    return [tool for tool in PROGRAMS if shutil.which(tool) is None]


def wait_for(check, what, deadline=START_DEADLINE):
    end = time.monotonic() + deadline
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise run_demo.Fail(f"timed out waiting for {what}")
        time.sleep(0.2)


class Desktop:
    """Xvfb, a session bus, xfwm4 and xfce4-panel; env is what a program of this desktop runs with."""

    def __init__(self, folder):
        self.processes = []
        self.screen = run_demo.Screen(tray=False)
        try:
            self._start(folder)
        except BaseException:
            self.stop()
            raise

    def _start(self, folder):
        home = os.path.join(folder, "desktop")
        channel = os.path.join(home, "config", "xfce4", "xfconf", "xfce-perchannel-xml")
        os.makedirs(channel, mode=0o700, exist_ok=True)
        with open(os.path.join(channel, "xfce4-panel.xml"), "w") as f:
            f.write(PANEL_XML)
        runtime = os.path.join(home, "run")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        self.env = dict(os.environ, DISPLAY=self.screen.name, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                        XDG_DATA_HOME=os.path.join(home, "data"), XDG_CACHE_HOME=os.path.join(home, "cache"),
                        XDG_RUNTIME_DIR=runtime, NO_AT_BRIDGE="1")
        read_end, write_end = os.pipe()
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", f"--print-address={write_end}"],
                               pass_fds=(write_end,), env=self.env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(bus)
        os.close(write_end)
        address = b""
        end = time.monotonic() + START_DEADLINE
        while not address.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], max(0.0, end - time.monotonic()))
            chunk = os.read(read_end, 256) if ready else b""
            if not chunk:
                os.close(read_end)
                raise run_demo.Fail("the session bus did not start")
            address += chunk
        os.close(read_end)
        self.bus = address.decode().strip()
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus
        self.logs = {}
        for name, args in (("xfwm4", ["xfwm4", "--compositor=off", "--sm-client-disable"]),
                           ("xfce4-panel", ["xfce4-panel", "--disable-wm-check"])):
            log = open(os.path.join(folder, f"{name}.log"), "w")
            self.logs[name] = log
            self.processes.append(subprocess.Popen(args, env=self.env, stdin=subprocess.DEVNULL, stdout=log,
                                                   stderr=subprocess.STDOUT))
            if name == "xfwm4":
                wait_for(self.window_manager, "the window manager")
        wait_for(lambda: self.has_name(WATCHER), "the panel's status-notifier watcher")

    def run(self, *args):
        return subprocess.run(args, env=self.env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=30)

    def window_manager(self):
        """The window manager's name once one has taken the screen."""
        root = self.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK").stdout
        found = re.search(r"window id # (0x[0-9a-f]+)", root)
        if not found:
            return None
        named = self.run("xprop", "-id", found.group(1), "_NET_WM_NAME").stdout
        found = re.search(r'= "(.*)"', named)
        return found.group(1) if found else None

    def has_name(self, name):
        answer = self.run("gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name).stdout
        return "true" in answer

    def status_items(self):
        """The status-notifier items the panel's watcher holds ("bus name/path" each)."""
        answer = self.run("gdbus", "call", "--session", "--dest", WATCHER, "--object-path", "/StatusNotifierWatcher",
                          "--method", "org.freedesktop.DBus.Properties.Get", WATCHER,
                          "RegisteredStatusNotifierItems").stdout
        return re.findall(r"'([^']+)'", answer)

    def bus_pid(self, item):
        """The process behind a status-notifier item's bus name."""
        name = item.split("/", 1)[0]
        answer = self.run("gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                          name).stdout
        found = re.search(r"uint32 (\d+)", answer)
        return int(found.group(1)) if found else None

    def open_item_menu(self, item, x, y):
        """Asks a status-notifier item for its menu at x, y, as a host does on a right click."""
        name, path = item.split("/", 1)
        answer = self.run("gdbus", "call", "--session", "--dest", name, "--object-path", "/" + path, "--method",
                          "org.kde.StatusNotifierItem.ContextMenu", str(x), str(y))
        if answer.returncode != 0:
            raise run_demo.Fail(f"the item {item} refused its menu: {answer.stderr.strip()}")

    def embedded_icons(self, pids):
        """The windows of the processes pids that carry _XEMBED_INFO (icons embedded in a tray)."""
        tree = self.run("xwininfo", "-root", "-tree").stdout
        found = []
        for window in re.findall(r"^\s+(0x[0-9a-f]+) ", tree, re.M):
            props = self.run("xprop", "-id", window, "_NET_WM_PID", "_XEMBED_INFO").stdout
            pid = re.search(r"_NET_WM_PID\(CARDINAL\) = (\d+)", props)
            if pid and int(pid.group(1)) in pids and "_XEMBED_INFO(" in props and "not found" not in \
                    props.split("_XEMBED_INFO", 1)[1].split("\n", 1)[0]:
                found.append(window)
        return found

    def tray_items(self, pids):
        """What the notification area shows for the processes pids: their status-notifier items and their
        embedded icons."""
        items = [item for item in self.status_items() if self.bus_pid(item) in pids]
        return items + self.embedded_icons(pids)

    def stop(self):
        for process in reversed(self.processes):
            run_demo.stop_child(process)
        for log in getattr(self, "logs", {}).values():
            log.close()
        self.screen.stop()
