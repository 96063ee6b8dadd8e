// Loading a player: the character's players.db row into its player record, and the stored
// information about a character that is not online. So far the identity, name, position and
// stats columns; the per-character tables follow with the character loading.
#include "database/database.h"
#include "database/database_world_detail.h"

#include "characters/player.h"
#include "network/networkpackets.h"
#include "universe/spaceobject.h"

using namespace WorldDetail;

bool Database::LoadPlayer(SharedPointer<Player_t> const& player, bool byCharacterId)
{
    if (!player)
        return false;
    DatabaseTransaction transaction;
    if (!Join(transaction, PlayersTable))
        return false;
    uint64_t rowId = 0;
    DatabaseLayouts::Players::RowTuple const* columns = nullptr;
    if (byCharacterId)
    {
        if (auto const* row = PlayersTable->GetRow(player->m_CharacterID))
        {
            rowId = row->Id;
            columns = &row->Columns;
        }
    }
    else
    {
        GlobalPlayerID_t globalId;
        std::copy(player->m_GlobalID.begin(), player->m_GlobalID.end(), globalId.begin());
        auto const rows = Select<31>(*PlayersTable, globalId);
        if (!rows.empty())
        {
            rowId = rows.front()->Id;
            columns = &rows.front()->Columns;
        }
    }
    if (!columns)
        return false;
    auto const& c = *columns;

    player->m_IsForeignCharacter = std::get<0>(c) != player->m_AccountID;
    player->m_CharacterID = rowId;
    std::copy(std::get<31>(c).begin(), std::get<31>(c).end(), player->m_GlobalID.begin());
    Player_t::Position_t& position = player->m_Position.Main;
    position.m_Position = std::get<1>(c);
    auto const& rotation = std::get<2>(c);
    position.m_Rotation = {static_cast<float>(rotation.x), static_cast<float>(rotation.y), static_cast<float>(rotation.z)};
    position.m_ObjectAddress = {std::get<3>(c), std::get<4>(c)};
    position.m_PlaceKind = static_cast<int32_t>(std::get<5>(c) & 0xFF);
    position.m_VehicleID = std::get<27>(c);
    position.m_InteractedModelSpot = static_cast<uint8_t>(std::get<28>(c) & 63);
    player->m_Name.Main.m_Text = std::get<25>(c).GetString();
    player->m_Level.Main.m_Value = std::get<6>(c);
    player->m_Level.Main.m_Experience = std::get<7>(c);
    Player_t::Stats_t& stats = player->m_Stats.Main;
    stats.m_Health = std::get<9>(c);
    stats.m_Mana = std::get<10>(c);
    stats.m_Hunger = std::get<11>(c);
    stats.m_Breath = 60;
    player->m_Appearance.Main.m_SpeciesID = std::get<8>(c);
    player->m_Appearance.Main.m_Variation = {std::get<16>(c), std::get<17>(c)};
    player->m_PlayTime = std::get<26>(c);
    player->m_DatabaseBlob = std::get<29>(c);
    player->m_QuestData.Main.m_CurrentPhases = std::get<30>(c);
    return true;
}

SharedPointer<NetworkPacket> Database::LoadPlayer(unsigned long character)
{
    DatabaseTransaction transaction;
    if (!Join(transaction, PlayersTable))
        return SharedPointer<NetworkPacket>();
    auto const* row = PlayersTable->GetRow(character);
    if (!row)
        return SharedPointer<NetworkPacket>();
    auto const& c = row->Columns;
    SharedPointer<NetworkPacketPlayerInfo> info =
        MakeShared(new NetworkPacketPlayerInfo(NetworkPacketID(0xFFFFFFFFu, ~0ull), SharedPointer<Player_t>()));
    info->m_Terrain = SpaceObject::INVALID_ID;
    info->m_CharacterID = character;
    info->m_AllianceID = std::get<21>(c);
    info->m_Name = std::get<25>(c).GetString();
    info->m_SecondName = info->m_Name;
    info->m_SpeciesID = std::get<8>(c);
    info->m_Level = std::get<6>(c);
    info->m_PlayerFlags = 1;
    info->m_Model = CharacterBase::INVALID_INTERACTED_MODEL_POSITION;
    return info;
}
