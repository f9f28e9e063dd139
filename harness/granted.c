/* SPDX-License-Identifier: Zlib */
/*
 * LD_PRELOAD shim for tests and measurements: records what each SDL_SetVideoMode call
 * of the unmodified program asked for and what the library granted, one line
 * per call appended to the file named by GRANTED_LOG, with the video driver SDL
 * is drawing through (which can differ from the one the user meant) and the version
 * of the library itself (its own, not the headers'; the SDL2-backed one has 1.2.50 and up),
 * then each of SDL2 and SDL3 that is loaded beneath it, with its own version and video driver:
 *   <width>x<height>x<bpp> asked=0x<flags> granted=0x<flags>|NULL driver=<name> version=<x.y.z>
 *   [sdl2=<x.y.z>/<driver>] [sdl3=<x.y.z>/<driver>]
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

/* The version and driver of a library beneath SDL 1.2, where it is loaded: looked up in it
 * alone (RTLD_NOLOAD loads nothing), not in whatever the program links. */
static void layer(FILE *log, const char *key, const char *soname, int sdl3)
{
	void *handle = dlopen(soname, RTLD_LAZY | RTLD_NOLOAD);
	const char *(*current_driver)(void);
	const char *driver;
	int major, minor, patch;

	if (handle == NULL)
		return;
	*(void **)&current_driver = dlsym(handle, "SDL_GetCurrentVideoDriver");
	if (sdl3) {
		int (*get_version)(void);
		int v;

		*(void **)&get_version = dlsym(handle, "SDL_GetVersion");
		if (get_version == NULL)
			goto done;
		v = get_version();  /* major * 1000000 + minor * 1000 + patch */
		major = v / 1000000, minor = v / 1000 % 1000, patch = v % 1000;
	} else {
		void (*get_version)(SDL_version *);
		SDL_version v;

		*(void **)&get_version = dlsym(handle, "SDL_GetVersion");
		if (get_version == NULL)
			goto done;
		get_version(&v);
		major = v.major, minor = v.minor, patch = v.patch;
	}
	driver = current_driver ? current_driver() : NULL;
	fprintf(log, " %s=%d.%d.%d/%s", key, major, minor, patch, driver && *driver ? driver : "none");
done:
	dlclose(handle);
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
		fprintf(log, "%dx%dx%d asked=0x%08x granted=%s driver=%s version=%d.%d.%d", width, height, bpp,
			flags, granted, driver, v->major, v->minor, v->patch);
		layer(log, "sdl2", "libSDL2-2.0.so.0", 0);
		layer(log, "sdl3", "libSDL3.so.0", 1);
		fputc('\n', log);
		fclose(log);
	}
	return s;
}
