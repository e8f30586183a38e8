#include "doriduz/qorcurandom1.hpp"

namespace doriduz::random {

xs64ss_state global_randstate;

void rand_seed(const std::uint32_t& seed) { global_randstate = xs64ss_state(seed); }

}  // namespace doriduz::random
