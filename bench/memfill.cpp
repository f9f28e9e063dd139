// SPDX-License-Identifier: Zlib
// Reference for the frame rates: the same bytes per frame as flicker_test's
// frame (a full 800x600x4 fill and one of its lower half), into plain memory.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char **argv)
{
	const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
	const std::size_t width = 800, height = 600;
	std::vector<std::uint32_t> pixels(width * height);
	const auto start = std::chrono::steady_clock::now();
	const auto end = start + std::chrono::duration<double>(seconds);
	unsigned long frames = 0;

	while (std::chrono::steady_clock::now() <= end) {
		std::fill_n(pixels.data(), width * height, 0x00000000u);
		std::fill_n(pixels.data() + width * (height / 2), width * (height / 2), 0x00ffffffu);
		// Keeps the compiler from dropping fills nobody reads.
		asm volatile("" : : "r"(pixels.data()) : "memory");
		++frames;
	}
	std::printf("%f\n", frames / seconds);
	return 0;
}
