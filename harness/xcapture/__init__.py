# SPDX-License-Identifier: Zlib
"""The X observer's capture: a ctypes binding of the few Xlib calls it makes, the grabber,
finding the picture on the screen, the sampler's thread, and the program watched on the X
display. Runs on the host; imports judge/ and common/."""
