// The table files of a world.
#include "database/database.h"

std::vector<std::string> const& GetWorldTableFileNames()
{
    static std::vector<std::string> const names = {
        "accounts.db",        "players.db",          "inventoryitems.db",     "parties.db",
        "spaceships.db",      "exploration.db",      "quests.db",             "professions.db",
        "playerrecipes.db",   "playerabilities.db",  "weaponabilities.db",    "weaponexperience.db",
        "talentpoints.db",    "marker.db",           "favoriteplanets.db",    "playercurrency.db",
        "vehicles.db",        "achievementsearned.db", "achievementprogress.db", "instances.db",
        "friends.db",         "ignore.db",
    };
    return names;
}
