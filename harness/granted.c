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

/* The library's own functions are looked up when first needed, not linked: the shim is
 * built with immediate binding, and is preloaded into whatever the program's environment
 * starts (a wrapper, a shell), which has no SDL to bind them to. */
static void *library(const char *name)
{
	return dlsym(RTLD_NEXT, name);
}

SDL_Surface *SDL_SetVideoMode(int width, int height, int bpp, Uint32 flags)
{
	static SDL_Surface *(*real)(int, int, int, Uint32);
	static char *(*driver_name)(char *, int);
	static const SDL_version *(*linked_version)(void);
	const char *path = getenv("GRANTED_LOG");
	const SDL_version *v;
	SDL_Surface *s;
	FILE *log;
	char driver[64], granted[16];

	if (real == NULL) {
		*(void **)&real = library("SDL_SetVideoMode");
		*(void **)&driver_name = library("SDL_VideoDriverName");
		*(void **)&linked_version = library("SDL_Linked_Version");
	}
	s = real(width, height, bpp, flags);
	if (driver_name(driver, sizeof driver) == NULL)
		snprintf(driver, sizeof driver, "none");
	v = linked_version();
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
