// SPDX-License-Identifier: Zlib
// flicker_test: shows an observer how SDL 1.2 presents frames on a full-screen
// hardware surface, first single-buffered (expect flicker), then double-buffered
// (expect none), and prints the frame rate each pass reached.

#include <SDL.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

static Uint32 width = 800;            // full-screen mode and fill width, pixels
static Uint32 height = 600;           // full-screen mode and fill height, pixels
static Uint32 time = 5;               // length of one measured pass, seconds
static SDL_Surface *screen = nullptr; // borrowed from SDL, never freed here

// The rate lines are the program's result, so a line that cannot be written
// is a failure. Flushing each line also lets `flicker_test | tee log` follow
// the count-down live.
static bool flushed()
{
	return fflush(stdout) == 0 && !ferror(stdout);
}

static bool countdown(Uint32 from)
{
	for (; from != 0; --from) {
		printf("%u...\n", from);
		if (!flushed())
			return false;
		SDL_Delay(1000);
	}
	return true;
}

static bool draw(Uint32 seconds)
{
	Uint32 start = SDL_GetTicks();
	Uint32 black = SDL_MapRGB(screen->format, 0, 0, 0);
	Uint32 white = SDL_MapRGB(screen->format, 255, 255, 255);
	Uint32 frames = 0;
	SDL_Rect rect;

	// Unsigned difference: stays right when the tick counter wraps.
	while (SDL_GetTicks() - start <= seconds * 1000) {
		rect.x = 0;
		rect.y = 0;
		rect.w = (Uint16)width;
		rect.h = (Uint16)height;
		SDL_FillRect(screen, &rect, black);
		// FillRect writes back the clipped rectangle; x and w stay from it.
		rect.y = (Sint16)(height / 2);
		rect.h = (Uint16)(height / 2);
		SDL_FillRect(screen, &rect, white);
		SDL_Flip(screen);
		++frames;
	}

	printf("Frames per second: %f\n", (float)frames / (float)seconds);
	return flushed();
}

static bool say(const char *line)
{
	puts(line);
	return flushed();
}

static bool output_failed()
{
	fprintf(stderr, "flicker_test: couldn't write to standard output: %s\n", strerror(errno));
	return false;
}

// Message, count-down, full-screen request and timed loop; a failure is
// reported here and stops the run.
static bool pass(const char *message, Uint32 flags)
{
	if (!say(message) || !countdown(3))
		return output_failed();
	screen = SDL_SetVideoMode((int)width, (int)height, 32, flags);
	if (screen == nullptr) {
		fprintf(stderr, "flicker_test: couldn't set %ux%ux32 full-screen %s-buffered hardware video mode: %s\n",
		        width, height, (flags & SDL_DOUBLEBUF) ? "double" : "single", SDL_GetError());
		return false;
	}
	return draw(time) || output_failed();
}

// A standard descriptor closed at the start would be taken by the first file
// SDL opens: with descriptor 1 its X connection, which the lines would then be
// written into. Standard output closed is an output failure; standard input or
// error closed is opened on /dev/null, which takes the lowest free descriptor.
static bool standard_descriptors()
{
	if (fcntl(STDOUT_FILENO, F_GETFD) == -1)
		return false;
	if (fcntl(STDIN_FILENO, F_GETFD) == -1 && open("/dev/null", O_RDONLY) != STDIN_FILENO)
		return false;
	if (fcntl(STDERR_FILENO, F_GETFD) == -1 && open("/dev/null", O_WRONLY) != STDERR_FILENO)
		return false;
	return true;
}

int main(int, char **)
{
	if (!standard_descriptors())
		return output_failed(), 1;
	// A reader that went away (`| head`) is an output failure like any other:
	// reported, and the display given back, instead of death by SIGPIPE.
	signal(SIGPIPE, SIG_IGN);
	if (SDL_Init(SDL_INIT_VIDEO) != 0) {
		fprintf(stderr, "flicker_test: couldn't initialize SDL video: %s\n", SDL_GetError());
		return 1;
	}

	bool ok = pass("Testing single-buffer HW surface - expecting flickering", SDL_FULLSCREEN | SDL_HWSURFACE);
	if (ok) {
		SDL_SetVideoMode(100, 100, 32, 0);
		ok = pass("Testing double-buffer HW surface - expecting NO flickering",
		          SDL_FULLSCREEN | SDL_HWSURFACE | SDL_DOUBLEBUF);
	}

	// Also after a failure: gives the display back.
	SDL_Quit();
	return ok ? 0 : 1;
}
