// Handlers of the terrain requests clients send: column requests and releases (8, 53), block and
// model edits (19) and model data changes (31). Refusals are silent: the client sees only the
// blocks, models and inventory slots that really changed.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>

#include "characters/player.h"
#include "content/items.h"
#include "content/model.h"
#include "network/network.h"
#include "terrain/terrain.h"
#include "terrain/terrainnetworkpackets.h"

namespace
{
constexpr int64_t COORDINATE_LIMIT = int64_t(1) << 60;
constexpr int32_t MODE_BUILD = 1;
constexpr int32_t MODE_CREATIVE = 2;
constexpr int32_t MODE_SPECTATOR = 4;
constexpr int32_t MODE_ADMIN = 5;
constexpr uint8_t BUILD_BAG = 7;
constexpr uint8_t NO_SLOT = 255;
constexpr uint64_t ROTATION_BITS = 0x3;
constexpr uint64_t RANDOM_ROTATION = uint64_t(1) << 21;
constexpr uint64_t SHIFT_BITS = (uint64_t(1) << 37) | (uint64_t(1) << 38);

bool SameAddress(Terrain const& terrain, TerrainAddress_t const& address)
{
    return terrain.GetSector() == address.x && terrain.GetObjectID() == address.z;
}

bool IsPrivileged(int32_t mode, Terrain const* terrain)
{
    return mode == MODE_ADMIN || ((mode == MODE_BUILD || mode == MODE_CREATIVE) && terrain && terrain->GetType() == 0);
}

// Whether a block lies within the edit reach of a player standing at `position` (world units).
bool WithinReach(Terrain const& terrain, VECTOR3<double, double, double> const& position,
                 VECTOR3<long, long, long> const& block)
{
    VECTOR3<long, long, long> const from(long(std::floor(position.x * 2)), long(std::floor(position.y * 2)),
                                         long(std::floor(position.z * 2)));
    VECTOR3<long, long, long> const v = terrain.GetVectorBetweenBlockPositions(from, block);
    long const reach = Terrain::EditReach.load();
    return std::labs(v.x) <= reach && std::labs(v.y) <= reach && std::labs(v.z) <= reach;
}
} // namespace

// ---- Column requests and releases ----------------------------------------------------------------

NetworkPacketGetChunk::~NetworkPacketGetChunk()
{
    if (SharedPointer<Player_t> player = m_CountedFor.GetShared())
        player->m_ColumnRequestsInFlight.fetch_sub(1);
}

void NetworkPacketGetChunk::AddToJobQueue(SharedPointer<QueueJob> const& self)
{
    SharedPointer<Player_t> player = GetClient();
    if (player && m_CountedFor.IsEmpty())
    {
        m_CountedFor = player;
        if (player->m_ColumnRequestsInFlight.fetch_add(1) >= Player_t::MaxColumnRequestsInFlight.load())
            m_OverLimit = true;
    }
    NetworkSinglePacket::AddToJobQueue(self);
}

void NetworkPacketGetChunk::DoNetworkJob()
{
    SharedPointer<Player_t> player = GetClient();
    if (!player || m_OverLimit)
        return;
    if (m_X < -COORDINATE_LIMIT || m_X > COORDINATE_LIMIT || m_Z < -COORDINATE_LIMIT || m_Z > COORDINATE_LIMIT)
        return;
    if (Player_t::SendPacketToOtherServer(player, m_Self.GetShared()))
        return;
    bool const request = GetType() == TYPE_REQUEST;
    VECTOR2<long, long> const column(m_X, m_Z);
    SharedPointer<Terrain> terrain;
    uint64_t instance = Terrain::INVALID_INSTANCE_ID;
    VECTOR3<double, double, double> position;
    {
        LOCK lock(*player->GetEditMutex(Player_t::EPlayerMutex_Edit), INFINITE);
        if (!player->IsOnline() && player->m_ConnectionState.load() != Player_t::ECS_AddingCharacter)
            return;
        terrain = player->m_Position->m_Terrain;
        instance = player->GetInstanceID();
        position = player->GetPosition();
        if (player->m_LoadingScreenCount != 0)
        {
            if (!request)
                player->m_AwaitedColumns.erase(column);
            else if (player->m_AwaitedColumns.size() < Player_t::MaxAwaitedColumns)
                player->m_AwaitedColumns.insert(column);
        }
    }
    bool const own = terrain && SameAddress(*terrain, m_Terrain);
    if (!own)
        terrain = Player_t::AddCachedTerrain(player, m_Terrain.x, m_Terrain.z);
    if (!terrain || !SameAddress(*terrain, m_Terrain))
        return;
    if (!request)
    {
        Terrain::RemovePlayer(terrain, column, instance, player);
        return;
    }
    if (own)
    {
        // On its own terrain a player sees only columns around itself.
        VECTOR2<long, long> const here = terrain->GetChunkPositionByPlayerPosition(VECTOR2<double, double>(position.x, position.z));
        VECTOR2<long, long> const v = terrain->GetVectorBetweenBlockPositions(VECTOR2<long, long>(here.x * 2, here.z * 2),
                                                                              VECTOR2<long, long>(m_X * 2, m_Z * 2));
        long const radius = Terrain::ColumnViewRadius.load() * 128;
        if (std::labs(v.x) > radius || std::labs(v.z) > radius)
            return;
    }
    terrain->SendChunkInfo(column, player);
}

// ---- Block and model edits -----------------------------------------------------------------------

struct NetworkPacketUpdateBlockReceive::State_t
{
    SharedPointer<Terrain> m_Terrain;
    std::set<uint64_t> m_Phases;
    uint64_t m_Instance = Terrain::INVALID_INSTANCE_ID;
    VECTOR3<double, double, double> m_Position{0, 0, 0};
    bool m_Unlimited = false;
    bool m_Privileged = false;
    SharedPointer<Item const> m_Item;
    InventoryItem_t m_Stack;
    uint8_t m_Amount = 0;
    Player_t::ChangedSlots_t m_Changed;
    CharacterOperation_t m_Operation;
    std::mt19937_64 m_Random;
    uint64_t m_ElementsSeen = 0;
};

void NetworkPacketUpdateBlockReceive::PlaceModel(State_t& s, bool first)
{
    SharedPointer<ItemModel const> const itemModel = s.m_Item.DynamicCast<ItemModel const>();
    if (!itemModel)
        return;
    SharedPointer<AnimatedModel> const model = AnimatedModel::LoadFromFile(itemModel->GetFileName());
    if (!model)
        return;
    if (first)
    {
        uint64_t const now = uint64_t(GetHighPrecisionTime().m_Ticks);
        std::seed_seq seed{uint32_t(now >> 32), uint32_t(now)};
        s.m_Random.seed(seed);
        s.m_Random.discard(5);
    }
    // A client chooses the rotation (bits 0 and 1) and the half-block shifts (37 and 38); the
    // other flag bits of a model (storage kinds, data, teleporter, quest marks) are the server's.
    uint64_t options = m_Options & (ROTATION_BITS | RANDOM_ROTATION | SHIFT_BITS);
    if ((options & RANDOM_ROTATION) != 0 && GetNumElementsReceived() >= 2)
        options = (options & ~(ROTATION_BITS | RANDOM_ROTATION)) | (s.m_Random() & ROTATION_BITS);
    options &= ~RANDOM_ROTATION;
    options |= s.m_Random() & 0xFFC00000ull;
    if (!s.m_Terrain->UpdateModel(m_Element.Position, model, itemModel, options, 0, s.m_Privileged, nullptr,
                                  s.m_Instance, true, false, true, nullptr))
        return;
    if (!s.m_Unlimited)
        s.m_Stack.RemoveItems(1);
}

void NetworkPacketUpdateBlockReceive::PlacePlant(State_t& s)
{
    SharedPointer<ItemPlant const> const plant = s.m_Item.DynamicCast<ItemPlant const>();
    if (!plant)
        return;
    std::mt19937 random(uint32_t(uint64_t(GetHighPrecisionTime().m_Ticks / TIME::TicksPerUs)));
    uint64_t const low = random();
    uint64_t const high = random();
    double u = double(low + (high << 32)) * 0x1p-64;
    if (u >= 1.0)
        u = std::nextafter(1.0, 0.0);
    uint64_t const height = plant->GetHeight(u);
    uint64_t const flags = (random() & 0xF) | ((uint64_t(plant->m_PlantID) << 4) & 0xFF0) | 0x10000 |
                           (((height - 1) << 24) & 0xFF000000ull);
    if (!s.m_Terrain->UpdateModel(m_Element.Position, SharedPointer<AnimatedModel>(), SharedPointer<ItemModel const>(),
                                  flags, plant->GetID(), s.m_Privileged, nullptr, s.m_Instance, true, false, false,
                                  nullptr))
        return;
    if (!s.m_Unlimited)
        s.m_Stack.RemoveItems(1);
}

NetworkPacketUpdateBlockReceive::NetworkPacketUpdateBlockReceive(SharedPointer<Player_t> const& player,
                                                                 NetworkPacketHeader const& header)
    : CharacterNetworkMultiPacket(player, header)
{
}
NetworkPacketUpdateBlockReceive::~NetworkPacketUpdateBlockReceive() = default;

bool NetworkPacketUpdateBlockReceive::DoJobStaticBefore()
{
    SharedPointer<Player_t> player = GetClient();
    if (!player)
        return false;
    // A request larger than any client sends is refused whole.
    uint64_t const elements = GetReceivedElementCount();
    if (elements > Terrain::MaxEditElements.load())
        return false;
    auto state = std::make_unique<State_t>();
    LOCK lock(*player->GetEditMutex(Player_t::EPlayerMutex_Edit), INFINITE);
    if (Player_t::SendPacketToOtherServer(player, m_Self.GetShared()))
        return false;
    state->m_Terrain = player->m_Position->m_Terrain;
    state->m_Phases = player->GetCurrentPhases();
    state->m_Instance = player->GetInstanceID();
    state->m_Position = player->GetPosition();
    int32_t const mode = player->m_GameMode;
    state->m_Unlimited = mode == MODE_CREATIVE || mode == MODE_ADMIN;
    state->m_Privileged = IsPrivileged(mode, state->m_Terrain.Get());
    if (!state->m_Terrain || !SameAddress(*state->m_Terrain, m_Terrain) || player->IsDead() ||
        player->m_ConnectionState.load() != Player_t::ECS_InWorld || player->IsInVehicle() ||
        player->IsInteractingWithObject() || state->m_Instance != Terrain::INVALID_INSTANCE_ID ||
        mode == MODE_SPECTATOR)
        return false;
    if (m_Slot == NO_SLOT)
    {
        state->m_Operation = Character_t::BeginOperation(player);
        m_State = std::move(state);
        return true;
    }
    uint64_t const wanted = state->m_Unlimited ? 1 : std::max<uint64_t>(elements, 1);
    Player_t::InventoryUndo_t undo;
    state->m_Stack = player->RemoveItem(BUILD_BAG, m_Slot, uint16_t(std::min<uint64_t>(wanted, 0xFFFF)),
                                        state->m_Changed, &undo);
    if (!state->m_Stack.IsEmpty())
    {
        SharedPointer<Item const> item = state->m_Stack.GetItem();
        Item::EType const kind = item ? item->GetType() : Item::EType(0);
        if (!item || (kind != Item::TYPE_BLOCK && kind != Item::TYPE_MODEL && kind != Item::TYPE_PLANT &&
                      kind != Item::TYPE_ORE))
        {
            player->StoreItem(state->m_Stack, state->m_Changed, BUILD_BAG, m_Slot);
            item = SharedPointer<Item const>();
        }
        else if (kind == Item::TYPE_BLOCK)
        {
            uint32_t const category = static_cast<ItemBlock const&>(*item).GetBlockValue() & Terrain::CATEGORY_MASK;
            if (category == Terrain::SOLID)
                state->m_Amount = uint8_t(state->m_Stack.GetFlags() & 0xFF);
            else if ((category == Terrain::LIQUID || category == Terrain::COVER) && !state->m_Unlimited)
            {
                // Liquids and covers reserve their height for every element.
                InventoryItem_t rest = player->RemoveItem(BUILD_BAG, m_Slot, 0xFFFF, state->m_Changed, nullptr);
                uint64_t const total = std::min<uint64_t>(uint64_t(GetPlaceBlockHeight()) * elements, 0xFFFF);
                if (!rest.IsEmpty() && state->m_Stack.GetCount() < total)
                {
                    InventoryItem_t part = rest.RemoveItems(
                        uint16_t(std::min<uint64_t>(total - state->m_Stack.GetCount(), rest.GetCount())));
                    if (part.IsEmpty())
                        std::swap(part, rest);
                    state->m_Stack.StackWith(part, 0xFFFF);
                }
                player->StoreItem(rest, state->m_Changed, BUILD_BAG, m_Slot);
            }
        }
        state->m_Item = item;
        if (item)
            state->m_Operation = Character_t::BeginOperation(player);
    }
    if (state->m_Unlimited)
    {
        player->UndoInventoryChanges(undo);
        state->m_Stack = InventoryItem_t();
    }
    m_State = std::move(state);
    return true;
}

namespace
{
// Gives a stack to the player, dropping what does not fit at the block (the caller holds no lock).
void GiveOrDrop(SharedPointer<Player_t> const& player, InventoryItem_t stack, Player_t::ChangedSlots_t& changed,
                Terrain& terrain, VECTOR3<long, long, long> const& block, std::set<uint64_t> const& phases,
                uint64_t instance)
{
    {
        LOCK lock(*player->GetEditMutex(Player_t::EPlayerMutex_Edit), INFINITE);
        player->StoreEditedItem(stack, changed);
    }
    if (!stack.IsEmpty())
        terrain.DropItem(stack, block, phases, instance);
}

// Creative give-back: one item, only when the player holds no equal stack.
void GiveOneIfMissing(SharedPointer<Player_t> const& player, InventoryItem_t stack, Player_t::ChangedSlots_t& changed)
{
    LOCK lock(*player->GetEditMutex(Player_t::EPlayerMutex_Edit), INFINITE);
    bool const held = player->GetNumItems([&](InventoryItem_t const& i) {
                          return i.GetID() == stack.GetID() && i.GetFlags() == stack.GetFlags() &&
                                 i.GetData() == stack.GetData();
                      }) != 0;
    if (!held)
        player->StoreEditedItem(stack, changed);
}

InventoryItem_t StackOf(SharedPointer<Item const> const& item, uint16_t count, uint16_t flags)
{
    return InventoryItem_t(item->GetID(), {}, flags, count, item);
}
} // namespace

void NetworkPacketUpdateBlockReceive::DoJobPerPacket()
{
    SharedPointer<Player_t> player = GetClient();
    if (!player || !m_State || !m_State->m_Terrain)
        return;
    State_t& s = *m_State;
    bool const first = s.m_ElementsSeen++ == 0;
    Terrain& terrain = *s.m_Terrain;
    VECTOR3<long, long, long> const block(m_Element.Position.x, m_Element.Position.y, m_Element.Position.z);
    if (!WithinReach(terrain, s.m_Position, block))
        return;
    uint64_t const baseFlags = (uint64_t(1) << 37) | (s.m_Privileged ? uint64_t(1) << 36 : 0);

    if (!s.m_Item)
    {
        if (m_Slot != NO_SLOT)
            return;
        uint64_t removedItem = 0;
        TerrainModelPosition_t whole = m_Element.Position;
        if (terrain.UpdateModel(whole, SharedPointer<AnimatedModel>(), SharedPointer<ItemModel const>(), 0, 0,
                                s.m_Privileged, nullptr, s.m_Instance, true, false, true, nullptr, &removedItem))
        {
            if (removedItem == 0)
                return;
            InventoryItem_t one(removedItem, {}, 0, 1, SharedPointer<Item const>());
            if (s.m_Unlimited)
                GiveOneIfMissing(player, one, s.m_Changed);
            else
                GiveOrDrop(player, one, s.m_Changed, terrain, block, s.m_Phases, s.m_Instance);
            return;
        }
        uint32_t amount = 1;
        Terrain::BlockDataType previous;
        uint64_t const flags = s.m_Privileged ? 0x3400000000ull : 0x2400000000ull;
        if (!terrain.UpdateBlock(player, block, SharedPointer<Item const>(), flags, nullptr, -1, s.m_Instance, amount,
                                 Terrain::INVALID_TEMPORARY_CHANGE_ID, &previous))
            return;
        SharedPointer<Item const> item = previous.GetItem();
        if (!item)
            return;
        uint32_t const v = previous.m_Value;
        uint32_t const category = v & Terrain::CATEGORY_MASK;
        uint16_t const solidFlags = category == Terrain::SOLID ? uint16_t((v >> 13) & 0xFF) : 0;
        if (s.m_Unlimited)
        {
            GiveOneIfMissing(player, StackOf(item, 1, solidFlags), s.m_Changed);
            return;
        }
        uint16_t count = 1;
        if (category == Terrain::LIQUID)
            count = uint16_t(((v >> 5) & 0xF) + 1 + ((v >> 11) & 1));
        else if (category == Terrain::COVER)
            count = uint16_t(((v >> 5) & 0xF) + 1);
        GiveOrDrop(player, StackOf(item, count, solidFlags), s.m_Changed, terrain, block, s.m_Phases, s.m_Instance);
        return;
    }

    Item::EType const kind = s.m_Item->GetType();
    if (kind == Item::TYPE_MODEL)
    {
        PlaceModel(s, first);
        return;
    }
    if (kind == Item::TYPE_PLANT)
    {
        PlacePlant(s);
        return;
    }
    uint32_t amount = 1;
    if (kind == Item::TYPE_BLOCK)
    {
        uint32_t const category =
            static_cast<ItemBlock const&>(*s.m_Item).GetBlockValue() & Terrain::CATEGORY_MASK;
        if (category == Terrain::LIQUID || category == Terrain::COVER)
        {
            amount = GetPlaceBlockHeight();
            if (!s.m_Unlimited)
                amount = std::min<uint32_t>(amount, s.m_Stack.GetCount());
            if (amount == 0)
                return;
            s.m_Amount = uint8_t(amount);
        }
    }
    uint64_t const flags = s.m_Amount | (m_Options & 0x3FFFFFF00ull) | (s.m_Unlimited ? 0 : uint64_t(1) << 34) |
                           baseFlags;
    Terrain::BlockDataType previous;
    if (!terrain.UpdateBlock(player, block, s.m_Item, flags, nullptr, -1, s.m_Instance, amount,
                             Terrain::INVALID_TEMPORARY_CHANGE_ID, &previous))
        return;
    if (!s.m_Unlimited)
    {
        s.m_Stack.RemoveItems(uint16_t(std::min<uint32_t>(amount, s.m_Stack.GetCount())));
        return;
    }
    if (SharedPointer<Item const> replaced = previous.GetItem())
    {
        uint32_t const v = previous.m_Value;
        uint16_t const solidFlags = (v & Terrain::CATEGORY_MASK) == Terrain::SOLID ? uint16_t((v >> 13) & 0xFF) : 0;
        GiveOneIfMissing(player, StackOf(replaced, 1, solidFlags), s.m_Changed);
    }
}

void NetworkPacketUpdateBlockReceive::DoJobStaticAfter()
{
    SharedPointer<Player_t> player = GetClient();
    if (!player || !m_State)
        return;
    State_t& s = *m_State;
    if ((m_Slot == NO_SLOT || s.m_Item) && s.m_Terrain)
    {
        LOCK lock(*player->GetEditMutex(Player_t::EPlayerMutex_Edit), INFINITE);
        player->StoreItem(s.m_Stack, s.m_Changed, BUILD_BAG, m_Slot);
        if (!s.m_Stack.IsEmpty())
            player->StoreEditedItem(s.m_Stack, s.m_Changed);
    }
    if (!s.m_Stack.IsEmpty())
        s.m_Terrain->DropItem(s.m_Stack, VECTOR3<long, long, long>(long(s.m_Position.x * 2), long(s.m_Position.y * 2),
                                                                   long(s.m_Position.z * 2)),
                              s.m_Phases, s.m_Instance);
    Player_t::SendInventoryChanges(player, s.m_Changed);
}

// ---- Model data ----------------------------------------------------------------------------------

void NetworkPacketUpdateModelReceive::DoNetworkJob()
{
    SharedPointer<Player_t> player = GetClient();
    if (!player)
        return;
    // Clients write text only (a sign): one text record of bounded size, or nothing to clear it.
    // Loot records stay the server's.
    if (m_Data.size() > Terrain::MaxClientModelData)
        return;
    std::vector<SharedPointer<AdditionalModelData_t>> records;
    if (!m_Data.empty())
    {
        Network::CBuffer_t in(m_Data);
        uint8_t type = 0xFF;
        uint64_t length = 0;
        if (!Network::TryDeserialize(in, type) || type != AdditionalModelData_t::TYPE_TEXT ||
            !Network::TryDeserialize(in, length) || length != in.m_Size)
            return;
        SharedPointer<AdditionalModelDataText_t> text = MakeShared(new AdditionalModelDataText_t());
        text->Deserialize(in);
        records.push_back(SharedPointer<AdditionalModelData_t>(text));
    }
    SharedPointer<Terrain> terrain;
    std::set<uint64_t> phases;
    uint64_t instance = Terrain::INVALID_INSTANCE_ID;
    bool privileged = false;
    {
        LOCK lock(*player->GetEditMutex(Player_t::EPlayerMutex_Edit), INFINITE);
        terrain = player->m_Position->m_Terrain;
        privileged = IsPrivileged(player->m_GameMode, terrain.Get());
        if (!terrain || player->IsDead() || player->m_ConnectionState.load() != Player_t::ECS_InWorld ||
            player->IsInVehicle() || player->IsInteractingWithObject() || player->m_GameMode == MODE_SPECTATOR)
            return;
        phases = player->GetCurrentPhases();
        instance = player->GetInstanceID();
        VECTOR3<long, long, long> const block(m_Position.x, m_Position.y, m_Position.z);
        if (!WithinReach(*terrain, player->GetPosition(), block))
            return;
    }
    VECTOR3<long, long, long> const block(m_Position.x, m_Position.y, m_Position.z);
    auto model = terrain->GetModelAt(block, phases, instance);
    if (!model)
        return;
    if ((model->second.m_Flags & Terrain::ModelDesc_t::FLAG_PER_PLAYER_STORAGE) != 0 && !privileged)
        return;
    terrain->EditModelFlags(
        model->first,
        [&](Terrain::ModelDesc_t& d) {
            // Keep every record the client may not write (loot), replace the text records.
            std::vector<SharedPointer<AdditionalModelData_t>> kept;
            for (SharedPointer<AdditionalModelData_t> const& r : d.m_AdditionalData)
                if (r && r->m_Type != AdditionalModelData_t::TYPE_TEXT)
                    kept.push_back(r);
            kept.insert(kept.end(), records.begin(), records.end());
            d.m_AdditionalData = std::move(kept);
            d.SerializeAdditionalData();
            d.UpdateAdditionalDataFlag();
            return true;
        },
        instance, true);
}
