// What a validated position step does to quests, casts and terrain effects: quest models the
// step touched and quest areas it entered, the casts and channels that movement ends, and the
// terrain effects the player stands in. Part of the terrain position step (player_step.h).
#include <array>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "characters/party.h"
#include "characters/player.h"
#include "characters/player_step.h"
#include "common/saturating.h"
#include "network/network.h"
#include "network/networkpackets_catalogue.h"
#include "quests/quest.h"
#include "server/tickevents.h"
#include "terrain/terrain.h"
#include "terrain/terraineffect.h"

namespace
{
using StepQuestVec_t = VECTOR3<double, double, double>;

// Interaction flags of a quest model that react to being touched.
constexpr uint16_t QuestModelTouchFlags = 0x24;
// Touch kinds handed to the objectives.
constexpr uint8_t QuestTouchByMoving = 1;
constexpr uint8_t QuestTouchShared = 0;
// Party members this close (squared units) share a touched model.
constexpr double QuestShareRangeSquared = 1600.0;
// A move longer than this (squared units) interrupts casts and channels.
constexpr double CastInterruptDistanceSquared = 1e-4;
// The character event that tells nearby players every channel of the character ended.
constexpr uint8_t CharacterEventChannelsEnded = 7;
// One step of effect time (1/64 s in ticks of 100 ns) and the delay before an effect counts
// when the client has not shown it yet.
constexpr int64_t EffectStepTicks = 156250;
constexpr int64_t EffectUnseenDelayMs = 100;

using StepSlots_t = std::set<std::pair<uint8_t, uint16_t>>;

// A quest is credited for a touched model when its generated quest and that quest's written
// definition both exist.
struct StepQuestPair_t
{
    std::optional<GeneratedQuest> generated;
    SharedPointer<Quest const> definition;
};

StepQuestPair_t StepFindQuest(uint64_t questID)
{
    StepQuestPair_t found;
    found.generated = Quest::GetGeneratedQuest(questID);
    if (found.generated)
        found.definition = Quest::Get(found.generated->m_TemplateID);
    return found;
}

// True for the objective of `index` of the quest `questID` (or of its written definition).
bool StepIsObjective(uint64_t credited, uint64_t questID, uint64_t definitionID, QuestObjective const& objective,
                     uint16_t index)
{
    return (credited == questID || credited == definitionID) && objective.m_Index == index;
}

// Credits the party members standing on `terrain` within reach of `position` for a model the
// player touched. Runs without any lock held; takes the player's, the party's and each member's
// lock one at a time.
void StepShareTouchedModel(SharedPointer<Player_t> const& player, SharedPointer<Terrain> const& terrain,
                           uint64_t questID, uint64_t definitionID, uint16_t index, std::array<int64_t, 3> block,
                           std::string const& name)
{
    SharedPointer<Party> party;
    StepQuestVec_t position;
    {
        LOCK lock(*player->GetDefaultMutex(), INFINITE);
        party = player->m_Party;
        position = player->m_Position->m_Position;
    }
    if (!party || !terrain)
        return;
    std::vector<SharedPointer<Player_t>> members;
    {
        LOCK partyLock(Party::GetMutex(party->m_ID), INFINITE);
        for (auto const& [id, member] : party->m_Members)
            if (member.m_Player && member.m_Player != player)
                members.push_back(member.m_Player);
    }
    for (SharedPointer<Player_t> const& member : members)
    {
        LOCK lock(*member->GetDefaultMutex(), INFINITE);
        if (member->m_Position->m_Terrain != terrain)
            continue;
        StepQuestVec_t const d = terrain->GetVectorBetweenPositions(member->m_Position->m_Position, position);
        if (d.DotProduct(d) > QuestShareRangeSquared)
            continue;
        AtomicParts_t parts;
        Player_t::AddQuestProgress(
            member,
            [&](std::vector<uint8_t>& progress, uint64_t credited, Quest const&, QuestObjective const& objective) {
                if (!StepIsObjective(credited, questID, definitionID, objective, index))
                    return false;
                StepSlots_t changed;
                std::vector<std::function<void()>> deferred;
                bool share = false;
                return objective.ModelInteractedWith(progress, *member, changed, questID, block, QuestTouchShared,
                                                     name, deferred, share);
            },
            parts);
        if (member->IsFirstServerLinkIDSet() && !parts.empty())
            Player_t::SendAtomicPlayerAction(member, std::move(parts));
    }
}
} // namespace

void PlayerStep::ApplyQuestContacts()
{
    Player_t& p = *m_Player;
    for (auto const& [contactQuest, blocks] : m_QuestContacts)
    {
        uint64_t const questID = contactQuest;
        if (blocks.empty())
            continue;
        StepQuestPair_t const quest = StepFindQuest(questID);
        if (!quest.generated || !quest.definition)
            continue;
        uint64_t const definitionID = quest.definition->m_ID;
        for (auto const& [blockPosition, objectives] : blocks)
        {
            std::array<int64_t, 3> const block{blockPosition.x, blockPosition.y, blockPosition.z};
            for (auto const& [objectiveIndex, info] : objectives)
            {
                uint16_t const index = objectiveIndex;
                if ((info.m_Flags & QuestModelTouchFlags) == 0)
                    continue;
                std::string const name = info.m_Text;
                AtomicParts_t parts;
                Player_t::AddQuestProgress(
                    m_Player,
                    [&](std::vector<uint8_t>& progress, uint64_t credited, Quest const&, QuestObjective const& objective) {
                        if (!StepIsObjective(credited, questID, definitionID, objective, index))
                            return false;
                        StepSlots_t changed;
                        bool share = false;
                        bool const advanced = objective.ModelInteractedWith(progress, p, changed, questID, block,
                                                                            QuestTouchByMoving, name, m_QuestJobs, share);
                        if (!advanced)
                            return false;
                        Player_t::ChangedSlots_t slots;
                        for (auto const& [bag, slot] : changed)
                            slots.insert(Player_t::InventoryPosition_t(bag, slot));
                        if (!slots.empty())
                            m_QuestSlots.push_back(std::move(slots));
                        if (share)
                        {
                            SharedPointer<Player_t> const player = m_Player;
                            SharedPointer<Terrain> const terrain = m_Terrain;
                            m_QuestJobs.push_back([player, terrain, questID, definitionID, index, block, name] {
                                StepShareTouchedModel(player, terrain, questID, definitionID, index, block, name);
                            });
                        }
                        return true;
                    },
                    parts);
                if (p.IsFirstServerLinkIDSet() && !parts.empty())
                    Player_t::SendAtomicPlayerAction(m_Player, std::move(parts));
            }
        }
    }

    // Quest areas the new position lies in.
    if (!m_Terrain)
        return;
    int64_t const bx = SaturatingCast<int64_t>(m_NewPosition.x * 2);
    int64_t const by = SaturatingCast<int64_t>(m_NewPosition.y * 2);
    int64_t const bz = SaturatingCast<int64_t>(m_NewPosition.z * 2);
    VECTOR3<long, long, long> const sector = m_Terrain->GetSector();
    for (QuestLocation_t const& area : Quest::GetNearbyQuestLocations({sector.x, sector.y, sector.z},
                                                                      m_Terrain->GetObjectID(), bx, bz))
    {
        // Wide arithmetic: the corners come from stored quests.
        __int128 const x = area.m_X, y = area.m_Y, z = area.m_Z;
        bool const inside = x <= bx && bx < x + area.m_SizeX && y <= __int128(by) + 6 &&
                            __int128(by) - 1 <= y + area.m_SizeY && z <= bz && bz < z + area.m_SizeZ;
        if (!inside)
            continue;
        StepQuestPair_t const quest = StepFindQuest(area.m_QuestID);
        if (!quest.generated || !quest.definition || quest.definition->m_ExcludedFromAreaProgress != 0)
            continue;
        AtomicParts_t parts;
        Player_t::AcceptQuestProgressOnly(m_Player, *quest.generated, p.m_LinkRequestID, *quest.definition, parts);
        if (p.IsFirstServerLinkIDSet() && !parts.empty())
            Player_t::SendAtomicPlayerAction(m_Player, std::move(parts));
    }
}

void PlayerStep::InterruptCasts()
{
    Player_t& p = *m_Player;
    StepQuestVec_t const d = m_NewPosition - p.m_Position->m_Position;
    if (!(d.DotProduct(d) > CastInterruptDistanceSquared))
        return;
    if (p.m_CurrentCastEvent)
    {
        TickEventCastAbility* const cast = dynamic_cast<TickEventCastAbility*>(p.m_CurrentCastEvent.Get());
        if (cast == nullptr || !cast->CanBeCastWhileMoving(m_Now))
            m_NearbyPacket = Player_t::AbortCast(m_Player, false);
    }
    if (p.m_ChannelledCasts.empty())
        return;
    // A channel ended by an earlier step stays listed until its tick manager drops it: it counts
    // as ended, but is not ended (nor announced) again.
    size_t ended = 0;
    size_t endedNow = 0;
    for (SharedPointer<TickEvent> const& event : p.m_ChannelledCasts)
    {
        TickEventChannel* const channel = dynamic_cast<TickEventChannel*>(event.Get());
        if (channel == nullptr)
            continue;
        if (channel->IsDeletionRequested())
            ++ended;
        else if (!channel->IsCastableWhileMoving(m_Now))
        {
            channel->RequestDeletion();
            ++ended;
            ++endedNow;
        }
    }
    if (endedNow == 0 || ended != p.m_ChannelledCasts.size() || m_NearbyPacket)
        return;
    SharedPointer<NetworkPacketCharacterEvent> const event =
        MakeShared(new NetworkPacketCharacterEvent(m_Player, CharacterEventChannelsEnded, 1));
    event->m_Element = p.m_CharacterID;
    event->Write();
    m_NearbyPacket = SharedPointer<NetworkPacket>(event);
}

void PlayerStep::ApplyTerrainEffects()
{
    Player_t& p = *m_Player;
    if (p.m_Position->m_Position != m_NewPosition || !m_Terrain)
        return;
    TIME const step(EffectStepTicks);
    for (SharedPointer<TerrainEffect> const& effect : m_Effects)
    {
        if (!effect)
            continue;
        auto const found = p.m_TerrainEffectStates.find(effect->m_ID);
        bool const known = found != p.m_TerrainEffectStates.end();
        if (effect->IsTimed() &&
            (!known || (!found->second.m_SeenByClient &&
                        (m_Now - found->second.m_FirstContact).GetTimeInMs() < EffectUnseenDelayMs)))
            continue;
        TIME const start = known ? found->second.m_EffectTime : TIME();
        TIME const end = known ? found->second.m_EffectTime + step : TIME();
        effect->HandleCharacter(m_Terrain, SharedPointer<CharacterBase>(m_Player), start, end, m_Lock);
        m_Lock.Lock(INFINITE);
    }
    for (auto& [id, state] : p.m_TerrainEffectStates)
        if (state.m_SeenByClient || (m_Now - state.m_FirstContact).GetTimeInMs() > EffectUnseenDelayMs - 1)
            state.m_EffectTime = state.m_EffectTime + step;
}
