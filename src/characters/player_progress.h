// Timed steps of a player in the world that the player's tick events drive: hunger,
// regeneration and crafting one item. Least forms: they keep their events alive while the
// player is in the world and change nothing yet; the survival and crafting code completes them.
// Callers hold no player lock.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/crossplatform.h"

class Player_t;
class Recipe;
class TickEvent;

namespace PlayerSteps
{
// One hunger step of `event`; false once the player has left the world.
bool AddHunger(Player_t& player, TickEvent* event);
// One regeneration step of `event`; false once the player has left the world.
bool Regenerate(Player_t& player, TickEvent* event);
// Makes one item of `recipe` from `slots`; false ends the crafting (no recipe can be made yet).
bool Craft(SharedPointer<Player_t> const& player, SharedPointer<Recipe const> const& recipe, bool flag,
           std::vector<std::pair<uint8_t, uint16_t>> const& slots);
} // namespace PlayerSteps
