/* SPDX-License-Identifier: Zlib */
/* Runs the program built for another architecture under qemu-user, on its sysroot, with the
   arguments given. Built static for this machine, so that an LD_PRELOAD meant for the
   target's loader reaches the emulated program only, never a program of this machine. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    char *args[argc + 4];

    args[0] = EMULATOR;
    args[1] = "-L";
    args[2] = SYSROOT;
    args[3] = TARGET;
    memcpy(args + 4, argv + 1, argc * sizeof *argv); /* the rest, and the closing NULL */
    execv(EMULATOR, args);
    perror(EMULATOR);
    return 127;
}
