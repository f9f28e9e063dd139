# SPDX-License-Identifier: Zlib
"""The console observer: the code that runs INSIDE the virtual machine (or on any Linux
console with a DRM display that reports frame CRCs), on the guest root's own Python.

It reads the display through DRM (debugfs CRCs, ioctls on /dev/dri and /dev/fb0), runs the
program, and keeps what it saw as a Record; on vkms it predicts the CRCs of the picture at
every fill front. The host reads the same Record back to report and replay it.

It imports only judge/, common/ and the standard library (and Pillow for the pictures):
never machine/, desktop/ or xcapture/, which the guest's root need not be able to load."""
