# SPDX-License-Identifier: Zlib
"""The observers that say what the screen showed while flicker_test ran, and what runs them.

The command lines (python3 -m harness.NAME: x11, console and vm observe; original, stacks,
sysroot and release serve scripts/; command is flicker-test-report's) sit on layers, each
importing only those below it: judge/ (what a screen showed, from data alone), common/ (the
program run and read live, stopping, the cache), guest/ (the console observer), xcapture/
(the X observer), machine/ (the virtual machine, on the host) and desktop/ (Xvfb, weston and
the program runner of the tests and the benchmark). The report package installs command,
console, x11, arches and the layers they import, not machine/ nor desktop/. See
docs/architecture.md."""
