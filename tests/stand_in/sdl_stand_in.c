/* SPDX-License-Identifier: Zlib */
/*
 * A stand-in for libSDL-1.2.so.0 that exports just what flicker_test calls.
 * It keeps a virtual millisecond clock, holds real pixel memory, logs every
 * call with its arguments and can be told to fail. Settings come from the
 * environment:
 *
 *   STAND_IN_LOG      file the call log is appended to (no log when unset)
 *   STAND_IN_TICKS    tick value at start (default 0)
 *   STAND_IN_FLIP_US  microseconds each SDL_Flip advances the clock (default 16667)
 *   STAND_IN_FAIL     comma list of: init, single, double, window, fill, flip
 *   STAND_IN_SIGNAL   a signal number the program is killed by in SDL_Init
 *
 * SDL_Delay advances the clock by the time asked for. Each log line ends with
 * "out=N", the bytes standard output holds at that call when it is a regular
 * file ("out=-" otherwise), which shows what the program had flushed by then.
 */
#include <SDL.h>

#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define MAX_SURFACES 8

struct stand_in_surface {
	SDL_Surface surface;
	SDL_PixelFormat format;
};

static int configured;
static int log_fd = -1;
static Uint32 tick_start;
static uint64_t clock_us;
static uint64_t flip_us = 16667;
static char fail_list[256];
static char error[256];
static struct stand_in_surface surfaces[MAX_SURFACES];
static int surface_count;

static void configure(void)
{
	const char *v;

	if (configured)
		return;
	configured = 1;
	if ((v = getenv("STAND_IN_LOG")) != NULL)
		log_fd = open(v, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	if ((v = getenv("STAND_IN_TICKS")) != NULL)
		tick_start = (Uint32)strtoul(v, NULL, 0);
	if ((v = getenv("STAND_IN_FLIP_US")) != NULL)
		flip_us = strtoull(v, NULL, 0);
	if ((v = getenv("STAND_IN_FAIL")) != NULL)
		snprintf(fail_list, sizeof fail_list, ",%s,", v);
}

static int fails(const char *what)
{
	char key[32];

	configure();
	snprintf(key, sizeof key, ",%s,", what);
	if (strstr(fail_list, key) == NULL)
		return 0;
	snprintf(error, sizeof error, "stand-in refused %s", what);
	return 1;
}

static void record(const char *fmt, ...)
{
	char line[8192];
	struct stat st;
	va_list ap;
	int n;

	configure();
	if (log_fd < 0)
		return;
	va_start(ap, fmt);
	n = vsnprintf(line, sizeof line - 32, fmt, ap);
	va_end(ap);
	if (n < 0 || n >= (int)sizeof line - 32)
		n = (int)strlen(line);
	if (fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode))
		n += snprintf(line + n, 32, " out=%lld\n", (long long)st.st_size);
	else
		n += snprintf(line + n, 32, " out=-\n");
	if (write(log_fd, line, (size_t)n) != n)
		abort();
}

static int surface_id(const SDL_Surface *s)
{
	for (int i = 0; i < surface_count; ++i)
		if (s == &surfaces[i].surface)
			return i + 1;
	return 0;
}

static int format_id(const SDL_PixelFormat *f)
{
	for (int i = 0; i < surface_count; ++i)
		if (f == &surfaces[i].format)
			return i + 1;
	return 0;
}

/* Rows grouped into runs of one uniform colour, "mixed" for rows that are not. */
static void describe_picture(const SDL_Surface *s, char *out, size_t size)
{
	size_t used = 0;
	int run_start = 0;
	long run_colour = -2;

	out[0] = '\0';
	for (int y = 0; y <= s->h; ++y) {
		long colour = -2;
		if (y < s->h) {
			const Uint32 *row = (const Uint32 *)((const Uint8 *)s->pixels + (size_t)y * s->pitch);
			colour = row[0];
			for (int x = 1; x < s->w; ++x)
				if (row[x] != row[0]) {
					colour = -1;
					break;
				}
		}
		if (y > 0 && (colour != run_colour || y == s->h)) {
			int n = run_colour == -1
				? snprintf(out + used, size - used, "%s%d-%d:mixed", used ? "," : "", run_start, y - 1)
				: snprintf(out + used, size - used, "%s%d-%d:%08lx", used ? "," : "", run_start, y - 1,
				           (unsigned long)run_colour);
			if (n < 0 || (size_t)n >= size - used)
				return;
			used += (size_t)n;
		}
		if (colour != run_colour) {
			run_colour = colour;
			run_start = y;
		}
	}
}

int SDL_Init(Uint32 flags)
{
	const char *kill_by = getenv("STAND_IN_SIGNAL");

	if (kill_by != NULL) {
		signal(atoi(kill_by), SIG_DFL);
		raise(atoi(kill_by));
	}
	int rc = fails("init") ? -1 : 0;
	record("SDL_Init(0x%08x) = %d", flags, rc);
	return rc;
}

void SDL_Quit(void)
{
	record("SDL_Quit()");
}

char *SDL_GetError(void)
{
	return error;
}

SDL_Surface *SDL_SetVideoMode(int width, int height, int bpp, Uint32 flags)
{
	const char *kind = !(flags & SDL_FULLSCREEN) ? "window" : (flags & SDL_DOUBLEBUF) ? "double" : "single";
	struct stand_in_surface *s;

	if (fails(kind) || surface_count == MAX_SURFACES || width <= 0 || height <= 0 || bpp != 32) {
		record("SDL_SetVideoMode(%d, %d, %d, 0x%08x) = NULL", width, height, bpp, flags);
		return NULL;
	}
	s = &surfaces[surface_count++];
	s->format.BitsPerPixel = 32;
	s->format.BytesPerPixel = 4;
	s->format.Rmask = 0x00ff0000;
	s->format.Gmask = 0x0000ff00;
	s->format.Bmask = 0x000000ff;
	s->format.Rshift = 16;
	s->format.Gshift = 8;
	s->format.Bshift = 0;
	s->format.alpha = 255;
	s->surface.flags = flags;
	s->surface.format = &s->format;
	s->surface.w = width;
	s->surface.h = height;
	s->surface.pitch = (Uint16)(width * 4);
	s->surface.pixels = malloc((size_t)width * height * 4);
	if (s->surface.pixels == NULL)
		abort();
	/* Neither colour the program draws, so an unpainted pixel shows. */
	for (size_t i = 0; i < (size_t)width * height; ++i)
		((Uint32 *)s->surface.pixels)[i] = 0x00123456;
	s->surface.clip_rect.w = (Uint16)width;
	s->surface.clip_rect.h = (Uint16)height;
	s->surface.refcount = 1;
	record("SDL_SetVideoMode(%d, %d, %d, 0x%08x) = surface%d", width, height, bpp, flags, surface_count);
	return &s->surface;
}

Uint32 SDL_MapRGB(const SDL_PixelFormat *const format, const Uint8 r, const Uint8 g, const Uint8 b)
{
	Uint32 pixel = ((Uint32)r << format->Rshift) | ((Uint32)g << format->Gshift) | ((Uint32)b << format->Bshift);
	record("SDL_MapRGB(surface%d, %u, %u, %u) = 0x%08x", format_id(format), r, g, b, pixel);
	return pixel;
}

int SDL_FillRect(SDL_Surface *dst, SDL_Rect *dstrect, Uint32 color)
{
	SDL_Rect r = {0, 0, (Uint16)dst->w, (Uint16)dst->h};
	int rc = fails("fill") ? -1 : 0;

	if (dstrect != NULL) {
		record("SDL_FillRect(surface%d, %d, %d, %u, %u, 0x%08x) = %d", surface_id(dst), dstrect->x, dstrect->y,
		     dstrect->w, dstrect->h, color, rc);
		/* Clip to the surface and write the result back, as SDL does. */
		int x0 = dstrect->x > 0 ? dstrect->x : 0;
		int y0 = dstrect->y > 0 ? dstrect->y : 0;
		int x1 = dstrect->x + dstrect->w < dst->w ? dstrect->x + dstrect->w : dst->w;
		int y1 = dstrect->y + dstrect->h < dst->h ? dstrect->y + dstrect->h : dst->h;
		r.x = (Sint16)x0;
		r.y = (Sint16)y0;
		r.w = (Uint16)(x1 > x0 ? x1 - x0 : 0);
		r.h = (Uint16)(y1 > y0 ? y1 - y0 : 0);
		*dstrect = r;
	} else {
		record("SDL_FillRect(surface%d, NULL, 0x%08x) = %d", surface_id(dst), color, rc);
	}
	if (rc != 0)
		return rc;
	for (int y = r.y; y < r.y + r.h; ++y) {
		Uint32 *row = (Uint32 *)((Uint8 *)dst->pixels + (size_t)y * dst->pitch);
		for (int x = r.x; x < r.x + r.w; ++x)
			row[x] = color;
	}
	return 0;
}

int SDL_Flip(SDL_Surface *screen)
{
	char picture[4096];
	int rc = fails("flip") ? -1 : 0;

	describe_picture(screen, picture, sizeof picture);
	record("SDL_Flip(surface%d) = %d picture=%s", surface_id(screen), rc, picture);
	clock_us += flip_us;
	return rc;
}

Uint32 SDL_GetTicks(void)
{
	configure();
	Uint32 ticks = (Uint32)(tick_start + clock_us / 1000);
	record("SDL_GetTicks() = %u", ticks);
	return ticks;
}

void SDL_Delay(Uint32 ms)
{
	record("SDL_Delay(%u)", ms);
	clock_us += (uint64_t)ms * 1000;
}
