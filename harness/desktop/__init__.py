# SPDX-License-Identifier: Zlib
"""Desktops for tests and measurements: a private Xvfb, and weston on it for Wayland."""
