// Places a player leaves and arrives at (terrains, planets, space stations), and the least forms
// of what a position step leaves behind: an interrupted cast, a death's wear, area objectives.
#include <string>
#include <vector>

#include "characters/player.h"
#include "common/serialization.h"
#include "content/achievement.h"
#include "network/network.h"
#include "network/networkpackets_catalogue.h"
#include "quests/quest.h"
#include "server/tickevents.h"
#include "terrain/terrain.h"
#include "universe/sector.h"
#include "universe/spaceobject.h"
#include "universe/universe.h"

namespace
{
// The visit of the sector's object `index`: objectives asking for it advance, and the object,
// when it is of the kind `objectType`, raises "<event>" and "<event> type" achievement events.
void VisitSpaceObjectOfKind(SharedPointer<Player_t> const& player, VECTOR3<long, long, long> const& sector,
                            uint64_t index, uint8_t objectType, char const* event, char const* typeEvent)
{
    AtomicParts_t parts;
    std::array<int64_t, 3> const where{sector.x, sector.y, sector.z};
    Player_t::AddQuestProgress(
        player,
        [&](std::vector<uint8_t>& progress, uint64_t, Quest const&, QuestObjective const& objective) {
            return objective.VisitSpaceObject(progress, where, index);
        },
        parts);

    SharedPointer<Sector> keep;
    SpaceObject const* const object = Universe::GetSpaceObject(SpaceObject::Address_t(sector, index), &keep);
    if (object != nullptr && object->GetType() == objectType)
    {
        Network::DynamicBuffer_t data;
        Network::Serialize(data, int64_t(sector.x), int64_t(sector.y), int64_t(sector.z), uint64_t(index));
        uint64_t typeID = 0;
        if (objectType == SpaceObject::TYPE_PLANET)
            typeID = static_cast<Planet const*>(object)->GetPlanetInfo().TypeId;
        else if (SpaceStation const* station = dynamic_cast<SpaceStation const*>(object))
            typeID = station->GetStationTypeID();
        std::vector<Achievement::Change_t> changes =
            Achievement::OnEvent(event, data.m_Data, player->m_AchievementData, 0.0, std::string(), 0);
        std::vector<Achievement::Change_t> const byType = Achievement::OnEvent(
            typeEvent + std::to_string(typeID), data.m_Data, player->m_AchievementData, 0.0, std::string(), 0);
        changes.insert(changes.end(), byType.begin(), byType.end());
        Player_t::SendAchievementChanges(player, changes, &parts);
    }
    if (player->IsFirstServerLinkIDSet() && !parts.empty())
        Player_t::SendAtomicPlayerAction(player, std::move(parts));
}
} // namespace

void Player_t::LeaveTerrain()
{
    Position_t& record = *m_Position;
    if (record.m_Terrain && m_OpenStoragePosition != INVALID_INTERACTED_MODEL_POSITION)
    {
        record.m_Terrain->StopInteractingWithStorage(m_OpenStoragePosition, this, record.m_InstanceID);
        m_OpenStoragePosition = INVALID_INTERACTED_MODEL_POSITION;
    }
    m_ActiveModelPosition = INVALID_INTERACTED_MODEL_POSITION;
}

void Player_t::VisitsPlanet(SharedPointer<Player_t> const& player, VECTOR3<long, long, long> const& sector,
                            uint64_t index)
{
    if (!player)
        return;
    VisitSpaceObjectOfKind(player, sector, index, SpaceObject::TYPE_PLANET, "PlanetVisited", "PlanetTypeVisited:");
}

void Player_t::VisitsSpaceStation(SharedPointer<Player_t> const& player, VECTOR3<long, long, long> const& sector,
                                  uint64_t index)
{
    if (!player || player->IsInVehicle())
        return;
    VisitSpaceObjectOfKind(player, sector, index, SpaceObject::TYPE_STATION, "SpaceStationVisited",
                           "SpaceStationTypeVisited:");
}

void Player_t::VisitsTerrain(SharedPointer<Player_t> const& player, Terrain const& terrain)
{
    if (terrain.GetType() == 0)
        VisitsPlanet(player, terrain.GetSector(), terrain.GetObjectID());
    else if (terrain.GetType() == 3)
        VisitsSpaceStation(player, terrain.GetSector(), terrain.GetObjectID());
}

void Player_t::AcceptQuestProgressOnly(SharedPointer<Player_t> const&, GeneratedQuest const&, uint64_t, Quest const&,
                                       AtomicParts_t&)
{
}

SharedPointer<NetworkPacket> Player_t::AbortCast(SharedPointer<Player_t> const& player, bool)
{
    if (!player)
        return SharedPointer<NetworkPacket>();
    SharedPointer<TickEvent> const cast = player->m_CurrentCastEvent;
    if (!cast)
        return SharedPointer<NetworkPacket>();
    player->m_CurrentCastEvent = SharedPointer<TickEvent>();
    cast->RequestDeletion();
    uint32_t castID = ~0u;
    if (TickEventCastAbility const* ability = dynamic_cast<TickEventCastAbility const*>(cast.Get()))
        castID = ability->m_RequestNumber;
    SharedPointer<NetworkPacketAbortCast> const abort =
        MakeShared(new NetworkPacketAbortCast(NetworkPacketID(player, ~0ul), player));
    abort->m_CastValue = castID;
    abort->m_Reason = TickEventCastAbility::EAbort_Ended;
    return SharedPointer<NetworkPacket>(abort);
}

void Player_t::RemoveDurabilityOnDeath(ChangedSlots_t&) {}
