/* SPDX-License-Identifier: Zlib */
/* Runs the program NICED_PROGRAM names at a low priority (nice 10), with the arguments given. Built
   static, so that the LD_PRELOAD meant for the program is not loaded into this one. */
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    const char *program = getenv("NICED_PROGRAM");

    (void)argc;
    if (program == NULL) {
        fputs("niced: NICED_PROGRAM is not set\n", stderr);
        return 2;
    }
    if (setpriority(PRIO_PROCESS, 0, 10) != 0)
        perror("niced: setpriority");
    argv[0] = (char *)program;
    execv(program, argv);
    perror(program);
    return 127;
}
