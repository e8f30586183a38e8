#include "doriduz/qorxoroshiro.hpp"

namespace doriduz::random::xoroshiro {

xs64ss_state xs64ss_globalstate;
xs128pp_state xs128pp_globalstate;

void xs64ss_seed(const std::uint32_t& seed) { xs64ss_globalstate = xs64ss_state(seed); }

void xs128pp_seed(const std::uint64_t& seed) { xs128pp_globalstate = xs128pp_state(seed); }

}  // namespace doriduz::random::xoroshiro
