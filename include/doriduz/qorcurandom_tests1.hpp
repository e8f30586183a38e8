/// @file
/// Printed self-checks of the distributions: the first raw words and uniform
/// values from fixed seeds, and simple statistics of the normal generators,
/// for comparison by eye. They reseed and draw from global_randstate.
#pragma once

namespace doriduz::random {

/// Ten randui32 and ten randf from seed 1, ten rand from seed 0, then the two
/// statistics routines below.
void qorcurand_tests1();

/// min, max, mean, stdev, mindelta and maxdelta of 100,000 randnf draws from
/// seed 2, accumulated in float.
void qorcurand_tests1_randstat1();

/// The same for randn, in double.
void qorcurand_tests1_randstat2();

}  // namespace doriduz::random
