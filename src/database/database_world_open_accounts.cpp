// Opening the account, player, inventory, party and ship tables with their indexes.
#include "database/database.h"
#include "database/database_world_detail.h"

namespace WorldDetail
{

void OpenAccountTables(std::string const& folder)
{
    OpenTable(AccountTable, folder, "accounts.db").AddIndex<0>();
    auto& players = OpenTable(PlayersTable, folder, "players.db");
    players.AddIndex<0>();
    players.AddIndex<19>();
    players.AddIndex<21>();
    players.AddIndex<25>();
    players.AddIndex<31>();
    OpenTable(InventoryItemTable, folder, "inventoryitems.db").AddIndex<0, 1, 2>();
    OpenTable(PartyTable, folder, "parties.db");
    auto& ships = OpenTable(SpaceShipTable, folder, "spaceships.db");
    ships.AddIndex<3, 4>();
    ships.AddIndex<0, 1>();
}
}  // namespace WorldDetail
