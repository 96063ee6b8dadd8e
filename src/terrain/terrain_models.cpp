// Model descriptions, model cells, and placing and removing models in a chunk under generation.
#include <algorithm>
#include <cmath>

#include "characters/npc.h"
#include "content/inventory.h"
#include "content/items.h"
#include "content/model.h"
#include "terrain/terrain.h"

Terrain::ModelDesc_t::QuestInfo_t const Terrain::ModelDesc_t::EmptyQuestInfo;

// ---- Descriptions -------------------------------------------------------------------------------

Terrain::ModelDesc_t::ModelDesc_t() = default;

Terrain::ModelDesc_t::ModelDesc_t(SharedPointer<AnimatedModel> const& model,
                                  SharedPointer<ItemModel const> const& itemModel, uint64_t flags, ESource source,
                                  std::vector<uint8_t> const& additionalData)
    : m_Model(model), m_ItemModel(itemModel), m_Flags(flags), m_Source(source), m_InitialFlags(flags),
      m_AdditionalDataBytes(additionalData), m_InitialAdditionalDataBytes(additionalData)
{
    UpdateAdditionalDataFlag();
    DeserializeAdditionalData();
}

Terrain::ModelDesc_t::ModelDesc_t(SharedPointer<AnimatedModel> const& model,
                                  SharedPointer<ItemModel const> const& itemModel, uint64_t flags,
                                  QuestInfo_t&& questInformation, ESource source,
                                  std::vector<uint8_t> const& additionalData)
    : ModelDesc_t(model, itemModel, flags, source, additionalData)
{
    m_QuestInfo.emplace(std::move(questInformation));
}

Terrain::ModelDesc_t::ModelDesc_t(ModelDesc_t const& other) = default;
Terrain::ModelDesc_t::ModelDesc_t(ModelDesc_t&& other) noexcept = default;
Terrain::ModelDesc_t& Terrain::ModelDesc_t::operator=(ModelDesc_t const& other) = default;
Terrain::ModelDesc_t& Terrain::ModelDesc_t::operator=(ModelDesc_t&& other) noexcept = default;
Terrain::ModelDesc_t::~ModelDesc_t() = default;

bool Terrain::ModelDesc_t::IsImmutable() const
{
    if (!GetQuestInfo().empty())
        return true;
    auto holds = [](std::vector<InventoryItem_t> const& items) {
        return std::any_of(items.begin(), items.end(), [](InventoryItem_t const& i) { return i.GetCount() != 0; });
    };
    if (holds(m_StoredItems))
        return true;
    if (m_PerPlayerStoredItems)
        for (auto const& [player, items] : *m_PerPlayerStoredItems)
            if (holds(items))
                return true;
    return false;
}

namespace
{
bool SameItems(std::vector<InventoryItem_t> const& a, std::vector<InventoryItem_t> const& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].GetID() != b[i].GetID() || a[i].GetCount() != b[i].GetCount() ||
            a[i].GetFlags() != b[i].GetFlags() || a[i].GetData() != b[i].GetData())
            return false;
    return true;
}
} // namespace

bool Terrain::ModelDesc_t::WasModified() const
{
    if (m_Flags != m_InitialFlags || m_AdditionalDataBytes != m_InitialAdditionalDataBytes)
        return true;
    if (!m_StoredItems.empty() && !SameItems(m_StoredItems, m_InitialStoredItems))
        return true;
    if (m_PerPlayerStoredItems)
        for (auto const& [player, items] : *m_PerPlayerStoredItems)
            if (!SameItems(items, m_InitialStoredItems))
                return true;
    return false;
}

namespace
{
// Half extents come from model files: a negative or NaN extent covers nothing, and no model
// covers more blocks than a column is high (the conversion stays defined for any double).
long BlocksOf(double halfExtent)
{
    double const blocks = std::ceil(4 * halfExtent);
    if (!(blocks > 0))
        return 0;
    return blocks < double(Terrain::COLUMN_HEIGHT) ? static_cast<long>(blocks) : Terrain::COLUMN_HEIGHT;
}
} // namespace

VECTOR3<long, long, long> Terrain::ModelDesc_t::GetModelSizeInBlocks(SharedPointer<AnimatedModel> const& model,
                                                                     uint64_t flags)
{
    VECTOR3<double, double, double> const& e = model->GetHalfExtent();
    bool const odd = (flags & 1) != 0;
    return VECTOR3<long, long, long>(BlocksOf(odd ? e.z : e.x) + long((flags >> 37) & 1), BlocksOf(e.y),
                                     BlocksOf(odd ? e.x : e.z) + long((flags >> 38) & 1));
}

VECTOR3<long, long, long> Terrain::ModelDesc_t::GetModelSizeInBlocks() const
{
    return GetModelSizeInBlocks(m_Model, m_Flags);
}

void Terrain::ModelDesc_t::Toggle()
{
    if (m_ItemModel && (m_ItemModel->GetActivationFlags() & ItemModel::ACTIVATION_CHANGE_BY_ACTIVATION) != 0)
    {
        uint64_t const states = m_ItemModel->GetRandomStateCount();
        if (states != 0)
        {
            uint64_t const index = (m_Flags >> 22) & 0x3FF;
            m_Flags = (m_Flags & ~(0x3FFull << 22)) | ((((index + 1) % states) & 0x3FF) << 22);
        }
        return;
    }
    m_Flags ^= FLAG_ACTIVE;
}

Terrain::Matrix4_t Terrain::GetModelMatrix(ModelDesc_t const& description)
{
    AnimatedModel const& model = *description.m_Model;
    VECTOR3<double, double, double> const& e = model.GetHalfExtent();
    VECTOR3<double, double, double> const& pivot = model.GetPivot();
    VECTOR3<double, double, double> const& anchor = model.GetAnchor();
    uint64_t const flags = description.m_Flags;
    unsigned const q = unsigned(flags & 3);

    float const angle = static_cast<float>(double(q) * 1.5707963267948966);
    float s = std::sin(angle);
    float c = std::cos(angle);
    auto snap = [](float v) {
        float const r = std::round(v);
        return std::fabs(v - r) < 1e-6f ? r : v;
    };
    s = snap(s);
    c = snap(c);

    double const wx = double(BlocksOf(e.x)) * 0.5;
    double const wz = double(BlocksOf(e.z)) * 0.5;
    double ax = anchor.x, az = anchor.z;
    switch (q)
    {
    case 1:
        ax = anchor.z;
        az = anchor.x;
        break;
    case 2:
        ax = wx - anchor.x;
        az = wz - anchor.z;
        break;
    case 3:
        ax = wz - anchor.z;
        az = wx - anchor.x;
        break;
    default:
        break;
    }
    float const tx = static_cast<float>(ax + ((flags >> 37) & 1 ? 0.25 : 0.0));
    float const ty = static_cast<float>(anchor.y);
    float const tz = static_cast<float>(az + ((flags >> 38) & 1 ? 0.25 : 0.0));
    float const px = static_cast<float>(pivot.x), py = static_cast<float>(pivot.y), pz = static_cast<float>(pivot.z);
    Matrix4_t m{};
    m[0] = {c, 0.0f, s, tx - c * px - s * pz};
    m[1] = {0.0f, 1.0f, 0.0f, ty - py};
    m[2] = {-s, 0.0f, c, tz + s * px - c * pz};
    m[3] = {0.0f, 0.0f, 0.0f, 1.0f};
    return m;
}

// ---- Cells --------------------------------------------------------------------------------------

VECTOR3<long, long, long> Terrain::ModelDataType::GetModelPositionRelative() const
{
    if (IsCompact())
        return VECTOR3<long, long, long>(0, -long(m_CellWord & 0xFF), 0);
    return VECTOR3<long, long, long>(-long((m_CellWord >> 16) & 0xFF), -long((m_CellWord >> 8) & 0xFF),
                                     -long(m_CellWord & 0xFF));
}

TerrainModelPosition_t Terrain::ModelDataType::GetModelPosition(Terrain const* terrain,
                                                                VECTOR3<long, long, long> const& cellBlock) const
{
    VECTOR3<long, long, long> origin;
    if (IsCompact())
    {
        origin = terrain ? terrain->BlockPositionToTerrainBlockPosition(cellBlock) : cellBlock;
        origin.y -= long(m_CellWord & 0xFF);
    }
    else
    {
        origin = cellBlock + GetModelPositionRelative();
        if (terrain)
            origin = terrain->BlockPositionToTerrainBlockPosition(origin);
    }
    return TerrainModelPosition_t{origin.x, origin.z, static_cast<int32_t>(origin.y), m_Layer};
}

Terrain::ModelDesc_t* Terrain::ModelDataType::GetModelRef(Terrain const* terrain, PhaseChunkContainer_t* container,
                                                         VECTOR3<long, long, long> const& cellBlock) const
{
    if (IsCompact() || container == nullptr)
        return nullptr;
    auto found = container->m_Models.find(GetModelPosition(terrain, cellBlock));
    return found == container->m_Models.end() ? nullptr : &found->second;
}

Terrain::ModelDesc_t Terrain::ModelDataType::GetModel(Terrain const* terrain, PhaseChunkContainer_t const* container,
                                                      VECTOR3<long, long, long> const& cellBlock) const
{
    if (IsCompact())
    {
        uint64_t const flags = (uint64_t((m_CellWord >> 20) & 0xFF) << 24) | ((m_CellWord >> 8) & 0xFFF) |
                               ModelDesc_t::FLAG_COMPACT;
        return ModelDesc_t(SharedPointer<AnimatedModel>(), SharedPointer<ItemModel const>(), flags,
                           ModelDesc_t::SOURCE_EDIT, {});
    }
    if (container != nullptr)
    {
        auto found = container->m_Models.find(GetModelPosition(terrain, cellBlock));
        if (found != container->m_Models.end())
            return found->second;
    }
    return ModelDesc_t();
}

Terrain::ModelCells_t::iterator Terrain::SetModelBlock(ModelCells_t& cells, Cell_t const& cell,
                                                       ModelDataType const& entry)
{
    auto range = cells.equal_range(cell);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second.m_Layer == entry.m_Layer)
        {
            it->second = entry;
            return it;
        }
    return cells.emplace(cell, entry);
}

Terrain::ModelCells_t::iterator Terrain::RemoveModelBlock(ModelCells_t& cells, Cell_t const& cell, unsigned char layer)
{
    auto range = cells.equal_range(cell);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second.m_Layer == layer)
            return cells.erase(it);
    return range.second;
}

// ---- Placing and removing in a chunk under generation ---------------------------------------------

bool Terrain::FullChunk_t::InChunk(VECTOR3<long, long, long> const& block, FullChunk_t const& chunk) const
{
    if (block.y < 0 || block.y >= COLUMN_HEIGHT)
        return false;
    VECTOR2<long, long> const mapped =
        m_Terrain ? m_Terrain->BlockPositionToTerrainBlockPosition(VECTOR2<long, long>(block.x, block.z))
                  : VECTOR2<long, long>(block.x, block.z);
    return ((mapped.x >> 7) << 6) == chunk.m_Position.x && ((block.y >> 7) << 6) == chunk.m_Position.y &&
           ((mapped.z >> 7) << 6) == chunk.m_Position.z;
}

namespace
{
Terrain::Cell_t CellOf(Terrain const* terrain, VECTOR3<long, long, long> const& block)
{
    VECTOR2<long, long> const mapped =
        terrain ? terrain->BlockPositionToTerrainBlockPosition(VECTOR2<long, long>(block.x, block.z))
                : VECTOR2<long, long>(block.x, block.z);
    return Terrain::Cell_t(static_cast<unsigned char>(mapped.x & 127), static_cast<unsigned char>(block.y & 127),
                           static_cast<unsigned char>(mapped.z & 127));
}

} // namespace

void Terrain::FullChunk_t::AddModel(VECTOR3<long, long, long> const& block, SharedPointer<AnimatedModel> const& model,
                                    SharedPointer<ItemModel const> const& itemModel, uint64_t flags,
                                    std::vector<uint8_t> const& additionalData,
                                    std::vector<InventoryItem_t> const& storedItems, unsigned char layer, bool force,
                                    bool guard, bool overlapGuarded, bool stackable)
{
    VECTOR3<long, long, long> absolute(block.x + 2 * m_Position.x, block.y + 2 * m_Position.y,
                                       block.z + 2 * m_Position.z);
    if (m_Terrain)
        absolute = m_Terrain->BlockPositionToTerrainBlockPosition(absolute);
    AddModelAbsolutePosition(TerrainModelPosition_t{absolute.x, absolute.z, static_cast<int32_t>(absolute.y), layer},
                             model, itemModel, flags, additionalData, storedItems, force, guard, overlapGuarded,
                             stackable);
}

void Terrain::FullChunk_t::AddModel(VECTOR3<long, long, long> const& block, uint64_t itemId, uint64_t flags,
                                    std::vector<uint8_t> const& additionalData,
                                    std::vector<InventoryItem_t> const& storedItems, unsigned char layer, bool force,
                                    bool guard, bool overlapGuarded, bool stackable)
{
    SharedPointer<Item const> item = ItemManager::GetItem(itemId);
    if (!item || item->GetType() != Item::TYPE_MODEL)
        return;
    SharedPointer<ItemModel const> itemModel = item.DynamicCast<ItemModel const>();
    if (!itemModel)
        return;
    SharedPointer<AnimatedModel> model = AnimatedModel::LoadFromFile(itemModel->GetFileName());
    if (!model)
        return;
    AddModel(block, model, itemModel, flags, additionalData, storedItems, layer, force, guard, overlapGuarded,
             stackable);
}

void Terrain::FullChunk_t::AddModelAbsolutePosition(TerrainModelPosition_t const& position,
                                                    SharedPointer<AnimatedModel> const& model,
                                                    SharedPointer<ItemModel const> const& itemModel, uint64_t flags,
                                                    std::vector<uint8_t> const& additionalData,
                                                    std::vector<InventoryItem_t> const& storedItems, bool force,
                                                    bool guard, bool overlapGuarded, bool stackable)
{
    if (!model || !itemModel)
        return;
    ModelDesc_t description(model, itemModel, flags, ModelDesc_t::SOURCE_GENERATION, additionalData);
    auto saved = m_ModelOverrides ? m_ModelOverrides->find(position) : ModelOverrides_t::const_iterator();
    if (m_ModelOverrides && saved != m_ModelOverrides->end())
    {
        description.m_Flags = (saved->second.m_Flags & ~3ull) | (flags & 3);
        description.DeserializeStoredItems(
            Network::CBuffer_t(saved->second.m_StoredItems.data(), saved->second.m_StoredItems.size()),
            m_FileVersion);
        description.m_AdditionalDataBytes = saved->second.m_AdditionalData;
        description.UpdateAdditionalDataFlag();
        description.DeserializeAdditionalData();
    }
    else
        description.m_InitialStoredItems = storedItems;

    VECTOR3<long, long, long> const size = ModelDesc_t::GetModelSizeInBlocks(model, description.m_Flags);
    VECTOR3<long, long, long> const origin(position.x, position.y, position.z);

    // Check pass: nothing changes unless every covered cell of this chunk admits the model.
    bool any = false;
    for (long i = 0; i < size.x; ++i)
        for (long j = 0; j < size.y; ++j)
            for (long k = 0; k < size.z; ++k)
            {
                VECTOR3<long, long, long> const block(origin.x + i, origin.y + j, origin.z + k);
                if (!InChunk(block, *this))
                    continue;
                any = true;
                auto range = m_ModelCells.equal_range(CellOf(m_Terrain, block));
                for (auto it = range.first; it != range.second; ++it)
                {
                    ModelDataType const& entry = it->second;
                    if (!entry.IsCompact())
                    {
                        auto other = m_Models.find(entry.GetModelPosition(m_Terrain, block));
                        if (other != m_Models.end() && (other->second.m_Flags & ModelDesc_t::FLAG_REPLACEABLE) == 0)
                            return;
                    }
                    if ((entry.m_CellWord & ModelDataType::GUARDED) != 0 && !overlapGuarded && !force)
                        return;
                }
            }
    if (!any)
        return;

    bool const replaceable = (flags & ModelDesc_t::FLAG_REPLACEABLE) != 0;
    for (long i = 0; i < size.x; ++i)
        for (long j = 0; j < size.y; ++j)
            for (long k = 0; k < size.z; ++k)
            {
                VECTOR3<long, long, long> const block(origin.x + i, origin.y + j, origin.z + k);
                if (!InChunk(block, *this))
                    continue;
                Cell_t const cell = CellOf(m_Terrain, block);
                if (!replaceable && m_ModelCells.count(cell) != 0)
                {
                    RemovePlants(cell, force);
                    bool removed = true;
                    while (removed)
                    {
                        removed = false;
                        auto range = m_ModelCells.equal_range(cell);
                        for (auto it = range.first; it != range.second; ++it)
                        {
                            ModelDataType const entry = it->second;
                            if (entry.IsCompact() || ((entry.m_CellWord & ModelDataType::GUARDED) != 0 && !force))
                                continue;
                            if (RemoveModel(entry.GetModelPosition(m_Terrain, block), true, &it))
                            {
                                removed = true;
                                break;
                            }
                        }
                    }
                }
                ModelDataType entry;
                entry.m_CellWord = uint32_t(k & 0xFF) | (uint32_t(j & 0xFF) << 8) | (uint32_t(i & 0xFF) << 16) |
                                   (guard ? ModelDataType::GUARDED : 0) | (stackable ? ModelDataType::STACKABLE : 0);
                entry.m_Generated = 1;
                entry.m_Layer = static_cast<uint8_t>(position.layer & 0xFF);
                m_ModelCells.emplace(cell, entry);
            }
    m_Models.emplace(position, std::move(description));
}

void Terrain::FullChunk_t::ClearCellEntries(FullChunk_t& chunk, VECTOR3<long, long, long> const& block,
                                            unsigned char layer, ModelCells_t::iterator const* alsoErase)
{
    Cell_t const cell = CellOf(m_Terrain, block);
    auto range = chunk.m_ModelCells.equal_range(cell);
    if (range.first == range.second)
        return;
    bool erased = false;
    bool alsoMet = false;
    for (auto it = range.first; it != range.second;)
    {
        bool const isAlso = alsoErase != nullptr && !alsoMet && it == *alsoErase;
        if (isAlso)
            alsoMet = true;
        if (isAlso || it->second.m_Layer == layer)
        {
            it = chunk.m_ModelCells.erase(it);
            erased = true;
        }
        else
            ++it;
    }
    if (erased && chunk.m_ModelCells.count(cell) == 0)
        chunk.At(cell.x, cell.y, cell.z).m_Value &= ~MODEL_BIT;
}

bool Terrain::FullChunk_t::RemoveModel(TerrainModelPosition_t const& position, bool onlyReplaceable,
                                       ModelCells_t::iterator const* alsoErase)
{
    auto found = m_Models.find(position);
    if (found == m_Models.end() || !found->second.m_Model ||
        (onlyReplaceable && (found->second.m_Flags & ModelDesc_t::FLAG_REPLACEABLE) == 0))
        return false;
    VECTOR3<long, long, long> const size = found->second.GetModelSizeInBlocks();
    unsigned char const layer = static_cast<unsigned char>(position.layer & 0xFF);
    for (long i = 0; i < size.x; ++i)
        for (long j = 0; j < size.y; ++j)
            for (long k = 0; k < size.z; ++k)
            {
                VECTOR3<long, long, long> const block(position.x + i, position.y + j, position.z + k);
                if (InChunk(block, *this))
                    ClearCellEntries(*this, block, layer, alsoErase);
                if (m_Companion != nullptr && InChunk(block, *m_Companion))
                    ClearCellEntries(*m_Companion, block, layer, nullptr);
            }
    m_Models.erase(found);
    if (m_Companion != nullptr)
        m_Companion->m_Models.erase(position);
    return true;
}

void Terrain::FullChunk_t::RemovePlants(Cell_t const& cell, bool force)
{
    auto mayGo = [force](ModelDataType const& entry) {
        return entry.IsCompact() && ((entry.m_CellWord & ModelDataType::GUARDED) == 0 || force);
    };
    std::vector<ModelDataType> plants;
    auto range = m_ModelCells.equal_range(cell);
    for (auto it = range.first; it != range.second; ++it)
        if (mayGo(it->second))
            plants.push_back(it->second);
    // Each plant goes with every cell of its column, here and in the companion chunk.
    for (ModelDataType const& plant : plants)
    {
        long const originY = long(cell.y) + m_Position.y * 2 - long(plant.m_CellWord & 0xFF);
        long const height = long((plant.m_CellWord >> 20) & 0xFF) + 1;
        for (long d = 0; d < height; ++d)
        {
            VECTOR3<long, long, long> const block(m_Position.x * 2 + cell.x, originY + d, m_Position.z * 2 + cell.z);
            for (FullChunk_t* chunk : {this, m_Companion})
            {
                if (chunk == nullptr || !InChunk(block, *chunk))
                    continue;
                Cell_t const other = CellOf(m_Terrain, block);
                auto cells = chunk->m_ModelCells.equal_range(other);
                bool erased = false;
                for (auto c = cells.first; c != cells.second;)
                {
                    if (mayGo(c->second) && c->second.m_Layer == plant.m_Layer)
                    {
                        c = chunk->m_ModelCells.erase(c);
                        erased = true;
                    }
                    else
                        ++c;
                }
                if (erased && chunk->m_ModelCells.count(other) == 0)
                    chunk->At(other.x, other.y, other.z).m_Value &= ~MODEL_BIT;
            }
        }
    }
}

bool Terrain::FullChunk_t::GetModelLayerStep(Cell_t const& cell, std::bitset<256>& usedLayers, uint32_t maxModels,
                                             bool refuseCompact) const
{
    auto range = m_ModelCells.equal_range(cell);
    uint32_t count = 0;
    for (auto it = range.first; it != range.second; ++it)
    {
        uint32_t const word = it->second.m_CellWord;
        if ((word & ModelDataType::STACKABLE) == 0)
            return false;
        if (++count > maxModels)
            return false;
        if (refuseCompact && (word & ModelDataType::COMPACT) != 0)
            return false;
        usedLayers.set(it->second.m_Layer);
    }
    return true;
}

// ---- Special blocks in a chunk under generation -----------------------------------------------------

void Terrain::FullChunk_t::AddSpecialBlock(BlockPosition_t const& position, std::unique_ptr<SpecialBlock_t> block)
{
    BlockPosition_t absolute(m_Position.x * 2 + position.x, m_Position.y * 2 + position.y,
                             m_Position.z * 2 + position.z);
    if (m_Terrain)
        absolute = m_Terrain->BlockPositionToTerrainBlockPosition(absolute);
    m_SpecialBlocks[absolute].push_back(std::move(block));
}
