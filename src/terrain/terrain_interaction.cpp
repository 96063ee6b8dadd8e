// Characters using the places of a model and players with a storage model open.
#include "terrain/terrain.h"

#include "characters/character.h"
#include "characters/player.h"
#include "content/items.h"
#include "network/network.h"
#include "network/networkpackets_catalogue.h"
#include "server/jobmanager.h"

namespace
{
void QueueModelInteractionNotice(SharedPointer<Terrain> const& terrain, TerrainModelPosition_t const& model,
                                 SharedPointer<CharacterBase> const& character, uint64_t place, uint64_t instance)
{
    if (!terrain)
        return;
    JobManager::AddNewJob(QUEUE_PRIORITY_0, MakeShared<QueueJob>(new QueueJobLambda([=]() {
                              terrain->SendModelInteraction(model, character, place, instance);
                          })));
}
} // namespace

uint64_t Terrain::StartInteractingWithModel(TerrainModelPosition_t const& model,
                                            SharedPointer<CharacterBase> const& character, uint64_t places,
                                            SharedPointer<ItemModel const> const& itemModel, bool notify,
                                            uint64_t instance)
{
    LOCK lock(m_InteractionMutex, INFINITE);
    auto& slots = m_ModelInteractions[InteractionKey_t(model, instance)];
    slots.resize(places);
    if (places == 0)
        return NO_PLACE;
    // A character holds at most one place; an empty character matches a free place and is
    // refused with it.
    for (auto const& [occupant, used] : slots)
        if (occupant.GetShared().Get() == character.Get())
            return NO_PLACE;
    for (uint64_t place = 0; place < slots.size(); ++place)
    {
        if (slots[place].first.GetShared())
            continue;
        slots[place] = {WeakPointer<CharacterBase>(character), itemModel};
        if (notify)
            QueueModelInteractionNotice(m_Self.GetShared(), model, character, place, instance);
        return place;
    }
    return NO_PLACE;
}

SharedPointer<ItemModel const> Terrain::StopInteractingWithModel(TerrainModelPosition_t const& model,
                                                                 SharedPointer<CharacterBase> const& character,
                                                                 uint64_t place, bool notify, uint64_t instance)
{
    LOCK lock(m_InteractionMutex, INFINITE);
    auto& slots = m_ModelInteractions[InteractionKey_t(model, instance)];
    if (place >= slots.size())
        return SharedPointer<ItemModel const>();
    SharedPointer<CharacterBase> const occupant = slots[place].first.GetShared();
    if (!occupant || occupant.Get() != character.Get())
        return SharedPointer<ItemModel const>();
    slots[place].first = WeakPointer<CharacterBase>();
    if (notify)
        QueueModelInteractionNotice(m_Self.GetShared(), model, character, place, instance);
    return slots[place].second;
}

void Terrain::StartInteractingWithStorage(TerrainModelPosition_t const& model, SharedPointer<Player_t> const& player,
                                          uint64_t instance)
{
    if (!player)
        return;
    LOCK lock(m_InteractionMutex, INFINITE);
    m_StorageInteractions[InteractionKey_t(model, instance)].emplace(player.Get(), WeakPointer<Player_t>(player));
}

void Terrain::StopInteractingWithStorage(TerrainModelPosition_t const& model, Player_t const* player, uint64_t instance)
{
    LOCK lock(m_InteractionMutex, INFINITE);
    auto const entry = m_StorageInteractions.find(InteractionKey_t(model, instance));
    if (entry == m_StorageInteractions.end())
        return;
    entry->second.erase(player);
    if (entry->second.empty())
        m_StorageInteractions.erase(entry);
}

void Terrain::SendPacketToPlayersInteractingWithStorage(TerrainModelPosition_t const& model, uint64_t instance,
                                                        std::vector<SharedPointer<NetworkPacket>> const& packets,
                                                        ENetworkPriority priority)
{
    LOCK lock(m_InteractionMutex, INFINITE);
    auto const entry = m_StorageInteractions.find(InteractionKey_t(model, instance));
    if (entry == m_StorageInteractions.end() || packets.empty())
        return;
    for (auto const& [address, weak] : entry->second)
        if (SharedPointer<Player_t> const player = weak.GetShared())
            for (SharedPointer<NetworkPacket> const& packet : packets)
                NetworkClass::SendPacketToClient(packet, player, priority);
}

void Terrain::SendModelInteraction(TerrainModelPosition_t const& model, SharedPointer<CharacterBase> const& character,
                                   uint64_t place, uint64_t instance)
{
    // Whether the character holds the place now tells a start from a stop; the packet goes out
    // after the lock, since telling the nearby players takes their locks.
    bool starts = false;
    {
        LOCK lock(m_InteractionMutex, INFINITE);
        m_ModelInteractionNotices.fetch_add(1);
        if (!character)
            return;
        auto const found = m_ModelInteractions.find(InteractionKey_t(model, instance));
        if (found != m_ModelInteractions.end() && place < found->second.size())
            starts = found->second[place].first.GetShared().Get() == character.Get();
    }
    SharedPointer<NetworkPacket> const packet[1] = {SharedPointer<NetworkPacket>(MakeShared(
        new NetworkPacketCharacterInteractModel(starts, character->GetEntityType() == EBuffCauser_NPC,
                                                character->GetID(), uint8_t(place), model)))};
    VECTOR3<double, double, double> const at((double(model.x) + 0.5) / 2, double(model.y) / 2,
                                             (double(model.z) + 0.5) / 2);
    SendPacketsToNearbyPlayers(at, instance, packet, 1, ENetworkPriority_1, {});
}
