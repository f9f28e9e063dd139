/* SPDX-License-Identifier: Zlib */
/*
 * LD_PRELOAD shim for tests and measurements: records what each SDL_SetVideoMode call
 * of the unmodified program asked for and what the library granted, one line
 * per call appended to the file named by GRANTED_LOG, with the video driver SDL
 * is drawing through (which can differ from the one the user meant) and the version
 * of the library itself (its own, not the headers'; the SDL2-backed one has 1.2.50 and up):
 *   <width>x<height>x<bpp> asked=0x<flags> granted=0x<flags>|NULL driver=<name> version=<x.y.z>
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <SDL.h>

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

SDL_Surface *SDL_SetVideoMode(int width, int height, int bpp, Uint32 flags)
{
	static SDL_Surface *(*real)(int, int, int, Uint32);
	const char *path = getenv("GRANTED_LOG");
	SDL_Surface *s;
	FILE *log;
	char driver[64], granted[16];
	const SDL_version *v = SDL_Linked_Version();

	if (real == NULL)
		*(void **)&real = dlsym(RTLD_NEXT, "SDL_SetVideoMode");
	s = real(width, height, bpp, flags);
	if (SDL_VideoDriverName(driver, sizeof driver) == NULL)
		snprintf(driver, sizeof driver, "none");
	if (path != NULL && (log = fopen(path, "a")) != NULL) {
		if (s != NULL)
			snprintf(granted, sizeof granted, "0x%08x", s->flags);
		else
			snprintf(granted, sizeof granted, "NULL");
		fprintf(log, "%dx%dx%d asked=0x%08x granted=%s driver=%s version=%d.%d.%d\n", width, height, bpp,
			flags, granted, driver, v->major, v->minor, v->patch);
		fclose(log);
	}
	return s;
}
