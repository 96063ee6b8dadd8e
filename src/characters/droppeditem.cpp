#include "characters/droppeditem.h"

#include "common/file.h"
#include "common/fileio.h"
#include "common/serialization.h"
#include "network/network.h"

std::atomic<uint64_t> DroppedItem_t::IdCounter{0};

namespace
{
MUTEX DroppedItemsMutex;
std::map<uint64_t, WeakPointer<DroppedItem_t>> DroppedItems; // guarded by DroppedItemsMutex
} // namespace

DroppedItem_t::DroppedItem_t(uint64_t id, SharedPointer<Terrain> const& terrain, Terrain::ChunkContainer_t* column)
    : m_ID(id), m_Terrain(terrain), m_Column(column)
{
}

SharedPointer<DroppedItem_t> DroppedItem_t::Create(SharedPointer<Terrain> const& terrain,
                                                   Terrain::ChunkContainer_t* column, ReadOnlyFileBase_t& file,
                                                   unsigned, uint64_t instance)
{
    uint8_t lengthBytes[4];
    if (!ReadExact(file, lengthBytes, 4))
        return SharedPointer<DroppedItem_t>();
    uint32_t length = 0;
    Network::CBuffer_t lengthIn(lengthBytes, 4);
    Network::TryDeserialize(lengthIn, length);
    // The fixed part is small; a length past what is left of the file cannot be read whole.
    if (length > 0x10000 || int64_t(length) > int64_t(file.GetSize()) - file.GetFilePointer())
        return SharedPointer<DroppedItem_t>();
    std::vector<uint8_t> fixed(length);
    if (!ReadExact(file, fixed.data(), length))
        return SharedPointer<DroppedItem_t>();

    uint64_t id = 0, stacks = 0, phaseCount = 0;
    uint64_t phaseId = ~0ull;
    int32_t age = 0;
    VECTOR3<double, double, double> position;
    double rotationY = 0;
    VECTOR3<float, float, float> velocity;
    Network::CBuffer_t in(fixed);
    // Fields past the bytes given keep their defaults.
    Network::TryDeserialize(in, id, position.x, position.y, position.z, rotationY, velocity.x, velocity.y,
                            velocity.z, stacks);
    Network::TryDeserialize(in, age);
    Network::TryDeserialize(in, phaseId);
    Network::TryDeserialize(in, phaseCount);
    if (stacks > MAX_RECORD_COUNT || phaseCount > MAX_RECORD_COUNT)
        return SharedPointer<DroppedItem_t>();

    SharedPointer<DroppedItem_t> item = MakeShared(new DroppedItem_t(id, terrain, column));
    for (uint64_t i = 0; i < stacks; ++i)
    {
        uint8_t head[20];
        if (!ReadExact(file, head, sizeof(head)))
            return SharedPointer<DroppedItem_t>();
        Stack_t stack;
        uint64_t n = 0;
        Network::CBuffer_t headIn(head, sizeof(head));
        Network::TryDeserialize(headIn, stack.m_ItemID, n, stack.m_Flags, stack.m_Count);
        if (n > MAX_ITEM_DATA)
            return SharedPointer<DroppedItem_t>();
        stack.m_Data.resize(n);
        if (!ReadExact(file, stack.m_Data.data(), n))
            return SharedPointer<DroppedItem_t>();
        item->m_Items.push_back(std::move(stack));
    }
    for (uint64_t i = 0; i < phaseCount; ++i)
    {
        uint8_t bytes[8];
        if (!ReadExact(file, bytes, 8))
            return SharedPointer<DroppedItem_t>();
        uint64_t phase = 0;
        Network::CBuffer_t phaseIn(bytes, 8);
        Network::TryDeserialize(phaseIn, phase);
        item->m_Phases.insert(phase);
    }
    item->m_Phases.insert(phaseId);
    item->m_Position = position;
    item->m_RotationY = float(rotationY);
    item->m_Velocity = velocity;
    item->m_Age = age;
    item->m_PhaseID = phaseId;
    item->m_InstanceID = instance;

    LOCK lock(DroppedItemsMutex);
    DroppedItems[id] = item;
    return item;
}

bool DroppedItem_t::WriteToFile(FileBase_t& file) const
{
    Network::DynamicBuffer_t fixed;
    Network::Serialize(fixed, FIXED_PART, m_ID, m_Position.x, m_Position.y, m_Position.z, double(m_RotationY),
                       m_Velocity.x, m_Velocity.y, m_Velocity.z, uint64_t(m_Items.size()), m_Age, m_PhaseID,
                       uint64_t(m_Phases.size()));
    if (!WriteExact(file, fixed.m_Data.data(), fixed.m_Data.size()))
        return false;
    for (Stack_t const& stack : m_Items)
    {
        Network::DynamicBuffer_t head;
        Network::Serialize(head, stack.m_ItemID, uint64_t(stack.m_Data.size()), stack.m_Flags, stack.m_Count);
        if (!WriteExact(file, head.m_Data.data(), head.m_Data.size()) ||
            !WriteExact(file, stack.m_Data.data(), stack.m_Data.size()))
            return false;
    }
    for (uint64_t phase : m_Phases)
    {
        Network::DynamicBuffer_t bytes;
        Network::Serialize(bytes, phase);
        if (!WriteExact(file, bytes.m_Data.data(), bytes.m_Data.size()))
            return false;
    }
    return true;
}

SharedPointer<DroppedItem_t> DroppedItem_t::GetDroppedItem(uint64_t id)
{
    LOCK lock(DroppedItemsMutex);
    auto found = DroppedItems.find(id);
    return found == DroppedItems.end() ? SharedPointer<DroppedItem_t>() : found->second.GetShared();
}

void DroppedItem_t::AddToIdMap(SharedPointer<DroppedItem_t> const& item)
{
    if (!item)
        return;
    LOCK lock(DroppedItemsMutex);
    DroppedItems[item->m_ID] = item;
}

void DroppedItem_t::RemoveFromIdMap() const
{
    LOCK lock(DroppedItemsMutex);
    auto found = DroppedItems.find(m_ID);
    if (found != DroppedItems.end() && found->second.GetUnsafe() == this)
        DroppedItems.erase(found);
}

SharedPointer<NetworkPacket> DroppedItem_t::GetUniverseNetworkPacket() const
{
    return SharedPointer<NetworkPacket>();
}

// ---- space tick ----
void DroppedItem_t::DoTick(SharedPointer<DroppedItem_t> const&,
                           std::vector<std::tuple<SharedPointer<SpaceShip>, UniversePosition_t, double>> const&, double,
                           unsigned long)
{
}
// ---- end of space tick ----

SharedPointer<DroppedItem_t> DroppedItem_t::Create(SharedPointer<Terrain> const& terrain,
                                                   Terrain::ChunkContainer_t* column,
                                                   VECTOR3<double, double, double> const& position, double rotation,
                                                   VECTOR3<float, float, float> const& velocity,
                                                   InventoryItem_t const& stack, uint64_t phaseId, uint64_t instance)
{
    SharedPointer<DroppedItem_t> item = MakeShared(new DroppedItem_t(IdCounter.fetch_add(1), terrain, column));
    {
        LOCK guard(item->GetMutex(), INFINITE);
        item->m_Position = position;
        item->m_RotationY = float(rotation);
        item->m_Velocity = velocity;
        item->m_PhaseID = phaseId;
        item->m_InstanceID = instance;
        item->m_Items.push_back(Stack_t{stack.GetID(), stack.GetData(), stack.GetFlags(), stack.GetCount()});
    }
    AddToIdMap(item);
    return item;
}
