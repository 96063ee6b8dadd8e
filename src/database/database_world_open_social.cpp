// Opening the marker, favourite, currency, vehicle, achievement, instance, friend and ignore
// tables with their indexes.
#include "database/database.h"
#include "database/database_world_detail.h"

namespace WorldDetail
{

void OpenSocialTables(std::string const& folder)
{
    auto& markers = OpenTable(MarkerTable, folder, "marker.db");
    markers.AddIndex<0, 1, 2>();
    markers.AddIndex<0>();
    markers.AddIndex<1, 2, 5, 6>();
    OpenTable(FavoritePlanetTable, folder, "favoriteplanets.db").AddIndex<0>();
    auto& currency = OpenTable(PlayerCurrencyTable, folder, "playercurrency.db");
    currency.AddIndex<0>();
    currency.AddIndex<0, 1>();
    OpenTable(VehicleTable, folder, "vehicles.db").AddIndex<0>();
    auto& earned = OpenTable(AchievementEarnedTable, folder, "achievementsearned.db");
    earned.AddIndex<0>();
    earned.AddIndex<0, 1>();
    auto& progress = OpenTable(AchievementProgressTable, folder, "achievementprogress.db");
    progress.AddIndex<0>();
    progress.AddIndex<0, 1, 2, 3>();
    auto& instances = OpenTable(InstanceTable, folder, "instances.db");
    instances.AddIndex<1, 2, 3, 4, 5, 7>();
    instances.AddIndex<1, 2, 3, 4, 5>();
    instances.AddIndex<0, 1>();
    instances.AddIndex<0>();
    instances.AddIndex<6>();
    auto& friends = OpenTable(FriendListTable, folder, "friends.db");
    friends.AddIndex<0>();
    friends.AddIndex<0, 1>();
    auto& ignored = OpenTable(IgnoreListTable, folder, "ignore.db");
    ignored.AddIndex<0>();
    ignored.AddIndex<0, 1>();
}
}  // namespace WorldDetail
