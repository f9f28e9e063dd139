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
 * and, where SDL_Init fails (no mode is then asked for), the libraries and SDL's reason:
 *   init asked=0x<flags> failed version=<x.y.z> [sdl2=...] [sdl3=...] error=<text>
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <SDL.h>

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

static void versions(FILE *log, const SDL_version *v)
{
	static const char *(*get_error)(void);
	static void (*set_error)(const char *, ...);
	char error[256];

	if (get_error == NULL) {
		*(void **)&get_error = library("SDL_GetError");
		*(void **)&set_error = library("SDL_SetError");
	}
	snprintf(error, sizeof error, "%s", get_error ? get_error() : "");
	fprintf(log, " version=%d.%d.%d", v->major, v->minor, v->patch);
	layer(log, "sdl2", "libSDL2-2.0.so.0", 0);
	layer(log, "sdl3", "libSDL3.so.0", 1);
	/* SDL3 sets its error when asked for the driver where video is not up: the program's
	 * reason, printed after this, stays the library's own. */
	if (get_error && set_error && strcmp(error, get_error()) != 0)
		set_error("%s", error);
}

/* No mode is asked for where SDL_Init fails, so this line is all the run says of the libraries:
 * SDL2 on SDL3 (sdl2-compat) fails where SDL2 itself fell back to its offscreen or dummy driver. */
int SDL_Init(Uint32 flags)
{
	static int (*real)(Uint32);
	static char *(*get_error)(void);
	static const SDL_version *(*linked_version)(void);
	const char *path = getenv("GRANTED_LOG");
	const char *error;
	FILE *log;
	int status, n;

	if (real == NULL) {
		*(void **)&real = library("SDL_Init");
		*(void **)&get_error = library("SDL_GetError");
		*(void **)&linked_version = library("SDL_Linked_Version");
	}
	status = real(flags);
	if (status == 0 || path == NULL || (log = fopen(path, "a")) == NULL)
		return status;
	fprintf(log, "init asked=0x%08x failed", flags);
	versions(log, linked_version());
	error = get_error ? get_error() : NULL;  /* as versions() left it: SDL's own */
	fputs(" error=", log);
	/* One line of printable text: the harness reads it as the rest of this line. */
	for (n = 0; error != NULL && error[n] != '\0' && n < 200; n++)
		fputc((unsigned char)error[n] < 0x20 || error[n] == 0x7f ? '?' : error[n], log);
	fputc('\n', log);
	fclose(log);
	return status;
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
		fprintf(log, "%dx%dx%d asked=0x%08x granted=%s driver=%s", width, height, bpp, flags, granted,
			driver);
		versions(log, v);
		fputc('\n', log);
		fclose(log);
	}
	return s;
}
