# SPDX-License-Identifier: Zlib
"""What every observer and the machine share: the program run with its output read live,
stopping cleanly under signals, and the user's cache. Standard library only; above judge/."""
