#include "characters/player_progress.h"

#include "characters/player.h"
#include "content/professions.h"

bool PlayerSteps::AddHunger(Player_t& player, TickEvent*)
{
    return !player.IsBeingRemoved();
}

bool PlayerSteps::Regenerate(Player_t& player, TickEvent*)
{
    return !player.IsBeingRemoved();
}

bool PlayerSteps::Craft(SharedPointer<Player_t> const&, SharedPointer<Recipe const> const&, bool,
                        std::vector<std::pair<uint8_t, uint16_t>> const&)
{
    return false;
}
