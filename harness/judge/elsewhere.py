# SPDX-License-Identifier: Zlib
"""Where SDL drew, in words: elsewhere than on the display watched, on a Wayland desktop, and
libdecor's part where SDL2's Wayland driver died."""
from . import shimline


# Where each SDL video driver draws, in words.
DRAWS = {
    "x11": "on the X display DISPLAY={DISPLAY}",
    "caca": "as text in this terminal",
    "aalib": "as text in this terminal",
    "dummy": "into memory only, on no screen",
    "offscreen": "into memory only, on no screen",
    "wayland": "through SDL2's own Wayland driver, on the Wayland compositor WAYLAND_DISPLAY={WAYLAND_DISPLAY}",
    "fbcon": "on this machine's console framebuffer",
    "kmsdrm": "on this machine's console, through KMS",
}
UNWATCHED = ("caca", "aalib", "dummy", "offscreen")  # drivers whose picture no observer can look at


def unwatched(driver, env):
    """Where SDL, asked for no driver, fell back to one whose picture no observer looks at, that
    driver as the reason nothing was watched, in words; else "" (an asked driver is said as asked)."""
    if env.get("SDL_VIDEODRIVER") or driver not in UNWATCHED:
        return ""
    return f"SDL drew with its {driver} driver ({DRAWS[driver]}), which no observer watches"


def no_video(failure, env, refused=""):
    """Where SDL_Init failed (a shimline.Failure), why no screen was watched, in words: the X
    display that turned SDL away (refused, as in where()) and SDL's own reason."""
    said = f"{shimline.short_library(failure.version, failure.layers)} said \"{failure.error}\""
    display = env.get("DISPLAY", "")
    if failure.error != shimline.NO_DEVICE:
        started = f"SDL could not start its video ({said})"
        return f"{started}, and the X display DISPLAY={display} {refused}" if display and refused else started
    if display and refused:
        return f"the X display DISPLAY={display} {refused}, and SDL found no other video driver it could use ({said})"
    return f"SDL found no video driver it could use ({said})"


def libdecor_death(driver, plugin):
    """Where the program died on SDL's driver with libdecor's cairo plugin there (its path, or
    None), what to blame and the ways round it, in words: SDL2's Wayland driver loads it; or ""."""
    if driver != "wayland" or plugin is None:
        return ""
    return (f"SDL2's Wayland driver draws its window's decorations through libdecor, here with its cairo plugin "
            f"({plugin}), which this libdecor is known to crash in (libdecor_frame_commit) when the window "
            "changes size. Ways round it: SDL_VIDEO_WAYLAND_ALLOW_LIBDECOR=0 scripts/run.sh (no decorations), "
            "or the X road, SDL_VIDEODRIVER=x11 scripts/run.sh, through Xwayland.")


def where(driver, env, refused=""):
    """Where SDL drew with driver, in words, and why the X display was not watched, or "" where it
    was; refused says how the X server turned this process away ("" where it let it in)."""
    said = DRAWS.get(driver, f"through its {driver} driver").format(
        DISPLAY=env.get("DISPLAY", ""), WAYLAND_DISPLAY=env.get("WAYLAND_DISPLAY", ""))
    if driver == "x11" and not refused:
        return ""
    display = env.get("DISPLAY", "")
    if not display:
        return f"SDL drew {said}, and DISPLAY is not set"
    if driver == "wayland":
        return f"SDL drew {said}, whose windows an X client cannot capture, not on its X server DISPLAY={display}"
    if driver == "x11":  # the display it drew on is the one that turned us away
        return f"SDL drew {said}, which {refused}"
    return f"SDL drew {said}, not on the X display DISPLAY={display}" + (f", which {refused}" if refused else "")


def desktop(driver, env, which, output=""):
    """On a Wayland desktop, which library talked to which server, and what was captured there:
    output says what the samples are of where the compositor's output was read."""
    wayland = env.get("WAYLAND_DISPLAY")
    if not wayland:
        return ""
    if driver == "x11":
        said = (f"On this Wayland desktop ({wayland}), {which} talked to its X server, DISPLAY={env['DISPLAY']}"
                " (Xwayland)")
        if output:
            return f"{said}; {output}."
        return (f"{said}, which hands out no picture of the whole screen, and this observer cannot read the "
                "compositor's output here: the samples are window samples, each the program's own window as the X "
                "server holds it, not what the compositor put on the screen.")
    if driver == "wayland":
        said = f"On this Wayland desktop ({wayland}), {which} talked to the compositor itself through SDL2's Wayland driver"
        if output:
            return f"{said}; {output}."
        return (f"{said}; no X client can capture its window, and this observer cannot read the compositor's output "
                "here, so the screen was not sampled.")
    return ""
