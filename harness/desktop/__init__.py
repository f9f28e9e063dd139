# SPDX-License-Identifier: Zlib
"""What the tests and measurements run on and with, none of it installed: a private Xvfb,
weston on it for Wayland, and the program run under a time limit (program.Program)."""
