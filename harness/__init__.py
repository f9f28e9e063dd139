# SPDX-License-Identifier: Zlib
"""What the tests and the benchmark share: the program runner, a private X server, a virtual machine, screen images and samples."""
