// Encounters of instanced terrains: the 32-byte record, the member NPCs and their defeat, the
// achievement events of the players inside, and the boundaries that keep followers in place.
#include <cmath>

#include "characters/npc.h"
#include "characters/player.h"
#include "common/file.h"
#include "network/networkpackets_catalogue.h"
#include "terrain/specialterrains.h"

namespace
{
constexpr uint8_t NPC_FLAG_NOT_COUNTED = 1u << 7;

using Vec3 = VECTOR3<double, double, double>;

double Dot(Vec3 const& a, Vec3 const& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Joins `more` onto `all`, reserving once; `more` is left empty.
void Append(std::vector<Achievement::Change_t>& all, std::vector<Achievement::Change_t>& more)
{
    all.reserve(all.size() + more.size());
    for (Achievement::Change_t& change : more)
        all.push_back(std::move(change));
    more.clear();
}
} // namespace

bool TerrainInstance::EncounterData_t::Save(FileBase_t& file) const
{
    uint8_t record[RECORD_SIZE];
    uint64_t const values[4] = {(m_Defeated ? FLAG_DEFEATED : 0) | (m_Activated ? FLAG_ACTIVATED : 0),
                                m_LastActivationTime, m_LastEngagementTime, m_EngagementCount};
    for (int v = 0; v < 4; ++v)
        for (int i = 0; i < 8; ++i)
            record[v * 8 + i] = static_cast<uint8_t>(values[v] >> (56 - 8 * i));
    unsigned int done = 0;
    return file.Write(record, RECORD_SIZE, done) == FILE_RESULT_SUCCESS && done == RECORD_SIZE;
}

void TerrainInstance::EncounterData_t::Load(ReadOnlyFileBase_t& file, unsigned int)
{
    uint8_t record[RECORD_SIZE];
    unsigned int done = 0;
    if (file.Read(record, RECORD_SIZE, done) != FILE_RESULT_SUCCESS || done != RECORD_SIZE)
        return;
    uint64_t values[4] = {};
    for (int v = 0; v < 4; ++v)
        for (int i = 0; i < 8; ++i)
            values[v] = values[v] << 8 | record[v * 8 + i];
    if (values[0] & FLAG_DEFEATED)
        m_Defeated = true;
    if (values[0] & FLAG_ACTIVATED)
        m_Activated = true;
    m_LastActivationTime = values[1];
    m_LastEngagementTime = values[2];
    m_EngagementCount = values[3];
}

void TerrainInstance::EncounterData_t::AddNPC(SharedPointer<NPC_t> const& npc)
{
    if (!npc || npc->GetMaster() || (npc->m_FlagByte & NPC_FLAG_NOT_COUNTED))
        return;
    m_NPCs[npc->GetID()] = npc;
}

void TerrainInstance::EncounterData_t::AddDefeatedNPC(SharedPointer<NPC_t> const& npc)
{
    if (!npc)
        return;
    m_DefeatedNPCs.insert(npc->GetID());
    UpdateStatus();
}

void TerrainInstance::EncounterData_t::UpdateStatus()
{
    if (m_Defeated)
        return;
    for (auto const& entry : m_NPCs)
        if (m_DefeatedNPCs.count(entry.first) == 0)
            return;
    m_Defeated = true;
    m_Engaged = false;
    std::string const name = m_Encounter ? m_Encounter->m_Name : std::string();
    for (auto const& [player, inEncounter] : m_Players)
    {
        if (!inEncounter || !inEncounter->m_Player)
            continue;
        AtomicParts_t actions;
        inEncounter->DefeatEncounter(name, actions);
        if (!actions.empty())
            Player_t::SendAtomicPlayerAction(inEncounter->m_Player, std::move(actions));
    }
}

// ---- achievement events of a player inside an encounter ----

void TerrainInstance::EncounterData_t::PlayerInEncounter_t::OnEvent(
    std::string const& name, std::function<bool(std::string const&, unsigned long)> const& filter)
{
    for (Achievement::EventInfo_t& event : m_Events)
        event.OnEvent(name, {}, 0.0, std::string(), 0, filter);
}

void TerrainInstance::EncounterData_t::PlayerInEncounter_t::OnEvent(std::string const& name, double value,
                                                                    unsigned long id)
{
    if (!m_Player)
        return;
    std::vector<Achievement::Change_t> changes;
    if (id != 0)
    {
        for (Achievement::EventInfo_t& event : m_Events)
            event.OnEvent(name, {}, value, std::string(), id, {});
        changes = Achievement::OnEvent(name, {}, m_Player->m_AchievementData, value, std::string(), id);
    }
    Player_t::SendAchievementChanges(m_Player, changes, nullptr);
}

void TerrainInstance::EncounterData_t::PlayerInEncounter_t::DefeatEncounter(std::string const& encounterName,
                                                                           AtomicParts_t& actions) const
{
    if (!m_Player)
        return;
    std::vector<Achievement::Change_t> changes;
    for (Achievement::EventInfo_t const& event : m_Events)
    {
        std::vector<Achievement::Change_t> more = event.Finalize(m_Player->m_AchievementData);
        Append(changes, more);
    }
    std::vector<Achievement::Change_t> defeat =
        Achievement::OnEvent("DefeatEncounter:" + encounterName, {}, m_Player->m_AchievementData, 0.0, std::string(), 0);
    Append(changes, defeat);
    Player_t::SendAchievementChanges(m_Player, changes, &actions);
}

// ---- follower boundaries ----

double TerrainInstance::Encounter_t::PlaneDistance(Element_t const& element, Vec3 const& position,
                                                   Vec3 const& halfExtent, Terrain const* terrain)
{
    Vec3 const raised{position.x, position.y + halfExtent.y, position.z};
    Vec3 const v = terrain ? terrain->GetVectorBetweenPositions(element.m_PlanePoint, raised)
                           : Vec3{raised.x - element.m_PlanePoint.x, raised.y - element.m_PlanePoint.y,
                                  raised.z - element.m_PlanePoint.z};
    return Dot(v, element.m_PlaneNormal) - std::fabs(Dot(element.m_PlaneNormal, halfExtent));
}

void TerrainInstance::Encounter_t::CheckFollowerPositionData_t::UpdateNPCPosition(Vec3 const& position,
                                                                                 Vec3 const& halfExtent,
                                                                                 Terrain const* terrain)
{
    if (!m_Encounter)
        return;
    std::vector<Element_t> const& elements = m_Encounter->m_Elements;
    if (m_Crossed.size() < elements.size())
        m_Crossed.resize(elements.size(), false);
    for (size_t i = 0; i < elements.size(); ++i)
        if (!m_Crossed[i] && PlaneDistance(elements[i], position, halfExtent, terrain) >= 0.0)
            m_Crossed[i] = true;
}

bool TerrainInstance::Encounter_t::CheckFollowerPosition(Vec3 const& position, Vec3 const& halfExtent,
                                                         Terrain const* terrain, CheckFollowerPositionData_t const& data,
                                                         bool checkPlanes) const
{
    for (size_t i = 0; i < m_Elements.size(); ++i)
    {
        Element_t const& element = m_Elements[i];
        if (i < data.m_Crossed.size() && data.m_Crossed[i])
        {
            Vec3 const d = terrain ? terrain->GetVectorBetweenPositions(element.m_BoxCentre, position)
                                   : Vec3{position.x - element.m_BoxCentre.x, position.y - element.m_BoxCentre.y,
                                          position.z - element.m_BoxCentre.z};
            bool const overlap = std::fabs(d.x) < halfExtent.x + element.m_BoxHalfExtent.x &&
                                 std::fabs(d.y) < halfExtent.y + element.m_BoxHalfExtent.y &&
                                 std::fabs(d.z) < halfExtent.z + element.m_BoxHalfExtent.z;
            if (overlap)
                return false;
        }
        else if (checkPlanes && PlaneDistance(element, position, halfExtent, terrain) < 0.0)
            return false;
    }
    return true;
}
