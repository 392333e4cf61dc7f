"""The Windows build's desktop under Wine, as a user sees it: the prefix and display the tests
run in, its virtual desktop, the tray menu opened and clicked with the pointer, screenshots,
windows found by their title."""
import os
import re
import subprocess
import time

from .driver import MENU_LAYOUT, Failure, check, wait_until

# The tray menu (MENU_LAYOUT): under Wine the popup has 3-pixel borders and 9-pixel separators;
# the entries share the rest of its height.
MENU_POINTER = (1013, 757)  # the icon: bottom right of the 1024x768 virtual desktop


def require_environment():
    """The Wine prefix and the display that the Windows tests run in (tools/test sets both up:
    a booted prefix, an Xvfb display)."""
    check(os.environ.get("WINEPREFIX"), "WINEPREFIX must be set (tools/test sets it)")
    check(os.environ.get("DISPLAY"), "DISPLAY must be set (tools/test sets it)")


def use_virtual_desktop(env=None):
    """Every program of the prefix runs in a virtual desktop that has a taskbar with a
    notification area, so a tray icon has somewhere to live and can be photographed."""
    for key, name, value in [
        (r"HKCU\Software\Wine\Explorer", "Desktop", "Default"),
        (r"HKCU\Software\Wine\Explorer\Desktops", "Default", "1024x768"),
    ]:
        subprocess.run(["wine", "reg", "add", key, "/v", name, "/d", value, "/f"], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)


def menu_geometry():
    """(left, top, width, height) of the program's open popup menu, or None."""
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        m = re.search(r'\("kestrelbay\.exe" "kestrelbay\.exe"\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)',
                      line, re.IGNORECASE)
        if m and int(m.group(2)) > 60:
            w, h, x, y = map(int, m.groups())
            return x, y, w, h
    return None


def menu_entry_point(geometry, entry):
    x, y, w, h = geometry
    separators = MENU_LAYOUT.count(None)
    row = (h - 6 - 9 * separators) / (len(MENU_LAYOUT) - separators)
    top = y + 3
    for item in MENU_LAYOUT:
        if item == entry:
            return x + w // 2, int(top + row / 2)
        top += 9 if item is None else row
    raise ValueError(entry)


def click_menu_entry(entry, done):
    """Opens the tray menu as a user would (a right click on the icon), finds where the popup
    opened and clicks the entry; tried again (up to three times) until `done()` holds."""
    for _ in range(3):
        subprocess.run(["xdotool", "mousemove", *map(str, MENU_POINTER), "click", "3"],
                       check=False)
        try:
            geometry = wait_until(menu_geometry, "the menu to open", timeout=5)
            time.sleep(0.3)  # mapped is not yet ready for clicks
            x, y = menu_entry_point(geometry, entry)
            subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], check=False)
            return wait_until(done, f"the click on {entry!r} to take effect", timeout=10)
        except Failure:
            subprocess.run(["xdotool", "key", "Escape"], check=False)
    raise Failure(f"clicking {entry!r} in the tray menu had no effect")


def screenshot(s, name):
    os.makedirs(s.target.artifacts, exist_ok=True)
    path = os.path.join(s.target.artifacts, f"{name}.png")
    time.sleep(1.0)  # let the taskbar paint the icon; nothing to wait on from outside
    subprocess.run(["import", "-window", "root", path], check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    check(os.path.getsize(path) > 0 if os.path.exists(path) else False, "no screenshot")


def photograph_menu(s, name):
    """Under Wine, opens the menu as a user would (a right click on the icon in the taskbar's
    notification area, bottom right of the 1024x768 virtual desktop) and keeps a screenshot."""
    if s.target.name != "windows" or not s.target.artifacts:
        return
    subprocess.run(["xdotool", "mousemove", "1013", "757", "click", "3"], check=False)
    screenshot(s, name)
    subprocess.run(["xdotool", "key", "Escape"], check=False)


def xdotool_search(name):
    out = subprocess.run(["xdotool", "search", "--name", name], capture_output=True,
                         text=True).stdout.split()
    return out[0] if out else None


def click_icon():
    """A single left click on the program's icon in the taskbar's notification area."""
    subprocess.run(["xdotool", "mousemove", *map(str, MENU_POINTER), "click", "1"], check=False)


def double_click_icon():
    """A double-click on the program's icon in the taskbar's notification area."""
    subprocess.run(["xdotool", "mousemove", *map(str, MENU_POINTER), "click", "--repeat", "2",
                    "--delay", "80", "1"], check=False)


def balloon_geometry():
    """(left, top, width, height) of the balloon the taskbar shows beside the icons, or None.
    Under Wine it is a window of explorer.exe (neither the desktop nor the taskbar), mapped only
    while it shows."""
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        m = re.search(r'^\s*(0x[0-9a-f]+) .*\("explorer\.exe" "explorer\.exe"\)\s+'
                      r'(\d+)x(\d+)\+(-?\d+)\+(-?\d+)', line, re.IGNORECASE)
        if not m:
            continue
        w, h, x, y = map(int, m.groups()[1:])
        if h <= 20 or w >= 1024:  # a helper window, the taskbar or the desktop
            continue
        info = subprocess.run(["xwininfo", "-id", m.group(1)], capture_output=True,
                              text=True).stdout
        if "Map State: IsViewable" in info:
            return x, y, w, h
    return None
