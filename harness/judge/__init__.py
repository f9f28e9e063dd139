# SPDX-License-Identifier: Zlib
"""What a screen showed, judged from data alone: each sample's kind, the passes they make,
the shim's line for each mode request, the report's words and the pictures. It imports
nothing else of the harness, and needs only the standard library and Pillow, so that the
X observer, the console observer in the guest and the tests share it."""
