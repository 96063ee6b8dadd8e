// Handler of a client's item move (type 32). A move into bag 111 is the use of a profession
// ability on the item at the source position: the ability's test functions decide first (no
// lock held), then the player's state and cooldowns under its default mutex, and the start step
// below sets the cast and the cooldown, starts the cast event and announces it.
//
// A plain move (id 0) goes to the inventory and answers either with the changed slots or with
// 1101 to the request's packet id. In the creative and administrator modes a non-zero id takes
// that item out of the catalogue: into bag 110 wherever it fits, else in place of the target
// slot's content, which is thrown into the world. The item-position requests drop and destroy.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

#include "characters/character.h"
#include "characters/player.h"
#include "content/abilityloader.h"
#include "content/items.h"
#include "network/network.h"
#include "network/networkpackets.h"
#include "network/networkpackets_catalogue.h"
#include "scripting/luafunctions_common.h"
#include "server/jobmanager.h"
#include "server/system.h"
#include "server/tickevents.h"
#include "terrain/terrain.h"

namespace
{
// Error code answering a refused move.
constexpr uint32_t ItemsMoveRefused = 1101;

// Game modes that may take items out of nothing: creative (2) and administrator (5).
bool ItemsPrivilegedMode(Player_t const& player)
{
    return player.m_GameMode == 2 || player.m_GameMode == 5;
}

// Extra time a cast with "GlobalCooldownAfterCast" keeps the next one waiting.
constexpr uint32_t ProfessionGlobalCooldownAfterCastMs = 1000;

void UseProfessionAbility(SharedPointer<Player_t> const& player, unsigned long abilityId,
                          VECTOR2<unsigned char, unsigned short> const& source)
{
    SharedPointer<Ability const> const ability = AbilityLoader::GetAbility(abilityId);
    if (!ability)
        return;
    TIME const now = GetHighPrecisionTime();
    XOrShift_RNG_64 random = GetGoodFastRandomNumberGenerator();
    QueueThreadMemory_t* memory = QueueThreadMemory_t::Get();
    LuaPluginManager* scripts = memory ? memory->PluginManager.get() : nullptr;
    // Every test is asked, each with its own step of the generator.
    auto callAll = [&](bool tests) {
        bool passed = true;
        for (Ability::Script_t const& script : ability->m_Scripts)
        {
            std::string const& function = tests ? script.m_TestFunction : script.m_Function;
            if (function.empty())
                continue;
            unsigned long const seed = random();
            bool const answer = scripts && scripts->CallProfessionAbilityFunction(ability->GetPluginID(), function, seed,
                                                                                 now, ability, player, source);
            passed = passed && answer;
        }
        return passed;
    };
    if (!callAll(true))
        return;

    LOCK lock(*player->GetDefaultMutex(), INFINITE);
    if (player->IsDead())
        return NetworkClass::SendError(player, 800, ENetworkPriority_3);
    if (!ability->m_AllowUseInCombat && player->IsInCombat())
        return NetworkClass::SendError(player, 1200, ENetworkPriority_3);
    std::string weaponType;
    bool offHand = false;
    if (!player->AbilityIsLearned(*ability, weaponType, offHand))
        return NetworkClass::SendError(player, 704, ENetworkPriority_3);
    if (player->IsInVehicle() && !ability->m_AllowUseInVehicle)
        return NetworkClass::SendError(player, 703, ENetworkPriority_3);
    if (player->m_CurrentCastEvent && player->m_CurrentCastEvent->GetType() != ETickEvent_CastAbility)
        return;

    uint32_t const castTimeMs = ability->m_CastTime;
    bool const globalCooldownAfterCast = castTimeMs != 0 && ability->m_GlobalCooldownAfterCast;
    auto start = [&](Player_t::Cast_t& cast, Player_t::Cooldown_t& cooldown) {
        TIME const previousEnd = cast.m_End;
        TIME const end =
            now + TIME::FromMs(castTimeMs) + TIME::FromMs(globalCooldownAfterCast ? ProfessionGlobalCooldownAfterCastMs : 0);
        cast.m_End = end;
        auto const chargesBefore = cooldown.m_Charges;
        if (!cooldown.m_Charges.empty())
            cooldown.m_Charges.front() = {now + TIME::FromMs(ability->m_Cooldown), ability->m_Cooldown};
        std::sort(cooldown.m_Charges.begin(), cooldown.m_Charges.end(),
                  [](auto const& a, auto const& b) { return a.m_End < b.m_End; });
        auto const chargesAfter = cooldown.m_Charges;

        for (SharedPointer<TickEvent> const& channel : player->m_ChannelledCasts)
            if (channel)
                channel->RequestDeletion();
        player->m_ChannelledCasts.clear();

        SharedPointer<TickEvent> event =
            MakeShared<TickEvent>(new TickEventCastProfessionAbility(castTimeMs, ability, player, source));
        if (castTimeMs != 0)
            player->m_CurrentCastEvent = event;

        SharedPointer<NetworkPacketBeginCast> packet =
            MakeShared(new NetworkPacketBeginCast(NetworkPacketID(player, ~0ul), player));
        packet->m_CastSubjectID = abilityId;
        packet->m_CastTime = castTimeMs;
        packet->m_SecondTime = 0;
        packet->m_CasterID = player->GetID();
        packet->m_TargetID = ~0ull;
        packet->m_TargetDetail = ~0u;
        packet->m_CastKind = 0;
        SharedPointer<Terrain> const terrain = player->m_Position->m_Terrain;
        VECTOR3<double, double, double> const position = player->GetPositionDouble();
        uint64_t const instance = player->GetInstanceID();

        lock.Unlock();
        if (castTimeMs != 0)
        {
            System::AddTickEvent(event, System::TickEvent::Fast, &now, 0);
            if (terrain)
            {
                SharedPointer<NetworkPacket> const packets[] = {packet};
                terrain->SendPacketsToNearbyPlayers(position, instance, packets, 1, ENetworkPriority_0, {});
            }
            lock.Lock(INFINITE);
            return true;
        }
        // Instant: the functions run now; a refusal puts back what this start changed, unless
        // something else changed it meanwhile.
        bool const passed = callAll(false);
        if (passed)
            NetworkClass::SendPacketToClient(packet, player, ENetworkPriority_0);
        lock.Lock(INFINITE);
        if (passed)
            return true;
        if (cast.m_End == end)
            cast.m_End = previousEnd;
        if (cooldown.m_Charges == chargesAfter)
            cooldown.m_Charges = chargesBefore;
        return false;
    };
    unsigned int const globalCooldownMs = globalCooldownAfterCast ? 0 : ability->m_GlobalCooldown;
    player->CheckForCooldowns(now, Entity::ECooldownType_Ability, abilityId, 0, start, [](unsigned int) {},
                              globalCooldownMs, ability->m_Charges);
}
} // namespace

void NetworkPacketMoveItem::DoNetworkJob()
{
    SharedPointer<Player_t> const player = GetClient();
    if (!player)
        return;
    if (GetReceivePayloadSize() != PayloadSize)
    {
        NetworkClass::CloseForBadPacket(m_Player);
        return;
    }
    if (Player_t::SendPacketToOtherServer(player, m_Self.GetShared()))
        return;
    if (GetType() != 32)
        return;
    if (m_TargetBag == TargetBagPlaceAbility)
        return UseProfessionAbility(player, m_ID, VECTOR2<unsigned char, unsigned short>(m_SourceBag, m_SourceSlot));
    Player_t::ChangedSlots_t changed;
    if (m_ID == 0)
    {
        if (Player_t::MoveItem(player, m_SourceBag, m_SourceSlot, m_TargetBag, m_TargetSlot, m_ThirdBag, m_ThirdSlot,
                               changed, m_Count))
            return Player_t::SendInventoryChanges(player, changed, true);
        SharedPointer<NetworkPacket> const refusal = MakeShared<NetworkPacket>(new NetworkPacketErrorCode(
            NetworkPacketID(player, ~0ul), player, ItemsMoveRefused, m_Header.m_PacketID));
        return NetworkClass::SendPacketToClient(refusal, player, ENetworkPriority_2);
    }
    // The privileged modes: a stack out of the catalogue (the source-slot field carries the
    // flags), either wherever it fits or in place of a slot's content.
    InventoryItem_t stack(m_ID, {}, m_SourceSlot, m_Count, ItemManager::GetItem(m_ID));
    if (m_TargetBag == TargetBagCreateStack)
    {
        {
            LOCK lock(*player->GetDefaultMutex(), INFINITE);
            if (!ItemsPrivilegedMode(*player))
                return;
            player->StoreItem(stack, changed);
            Player_t::MirrorInventoryChanges(player, changed);
        }
        return Player_t::SendInventoryChanges(player, changed, true);
    }
    InventoryItem_t removed;
    SharedPointer<Terrain> terrain;
    std::set<uint64_t> phases;
    VECTOR3<double, double, double> position;
    float yaw = 0;
    uint64_t instance = ~0ull;
    {
        LOCK lock(*player->GetDefaultMutex(), INFINITE);
        if (!ItemsPrivilegedMode(*player))
            return;
        Player_t::InventoryUndo_t undo;
        removed = player->RemoveItem(m_TargetBag, m_TargetSlot, -1, changed, &undo);
        if (removed.GetItem() && removed.GetItem()->GetActionOnDrop(*player, removed) != Item::DROP_ACTION_DROP_ONLY)
            return player->UndoInventoryChanges(undo);
        if (!player->StoreItem(stack, changed, m_TargetBag, m_TargetSlot, false, &undo))
            return player->UndoInventoryChanges(undo);
        player->StoreItem(stack, changed);
        terrain = player->m_Position->m_Terrain;
        phases = player->GetCurrentPhases();
        position = player->GetPositionDouble();
        position.y += player->GetHalfWidthsInternal().y;
        yaw = player->m_Position->m_Rotation.y;
        instance = player->GetInstanceID();
        Player_t::MirrorInventoryChanges(player, changed);
    }
    if (!removed.IsEmpty() && terrain)
        terrain->DropItem(removed, position, VECTOR3<float, float, float>(5.0f * std::sin(yaw), 0.0f, 5.0f * std::cos(yaw)),
                          phases, instance);
    Player_t::SendInventoryChanges(player, changed, true);
}

void NetworkPacketItemPosition::DoNetworkJob()
{
    SharedPointer<Player_t> const player = GetClient();
    if (player && Player_t::SendPacketToOtherServer(player, m_Self.GetShared()))
        return;
    // Use (23) and the repairs (92, 93) come with item use; until then they change nothing.
    switch (GetType())
    {
    case 47:
        return Player_t::DropItem(this);
    case 70:
        return Player_t::DestroyItem(this);
    default:
        return;
    }
}
