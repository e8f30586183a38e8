// The kernels' host interface: plain C++, so host files include it in either
// backend.
#pragma once

// Fills lengths (a device buffer of n floats) with the lengths of n random
// directions, drawn on the GPU from one generator per element; 1 when the
// launch succeeded, 0 after a printed GPU error.
int direction_lengths(float* lengths, int n, int seed);
