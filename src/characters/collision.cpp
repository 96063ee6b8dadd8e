#include "characters/collision.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>

#include "common/saturating.h"
#include "content/items.h"

namespace
{
using Vec = VECTOR3<double, double, double>;
using BlockPosition_t = Collision::BlockPosition_t;

constexpr uint32_t CATEGORY_AIR = 0;
constexpr uint32_t CATEGORY_SOLID = 1;
constexpr uint32_t CATEGORY_LIQUID = 2;
constexpr uint32_t CATEGORY_TRANSPARENT = 3;
constexpr uint32_t CATEGORY_SEMI_TRANSPARENT = 4;
constexpr uint32_t CATEGORY_COVER = 5;
constexpr uint32_t CATEGORY_MARKER = 6;
constexpr uint32_t MARKER_SOLID = 0;
constexpr uint32_t MARKER_DEATH_ZONE = 1;
constexpr uint32_t LIQUID_AS_COVER = 0x1200;
constexpr uint32_t BREATHABLE_AIR = 0x400;

unsigned LevelOf(uint32_t value) { return ((value >> 5) & 0xF) + 1; }

bool IsFullBlockValue(uint32_t value)
{
    uint32_t const category = value >> 29;
    return category == CATEGORY_SOLID || category == CATEGORY_TRANSPARENT || category == CATEGORY_SEMI_TRANSPARENT ||
           (category == CATEGORY_MARKER && (value & 0x1F) == MARKER_SOLID);
}

bool IsLayerValue(uint32_t value)
{
    uint32_t const category = value >> 29;
    return category == CATEGORY_COVER || (category == CATEGORY_LIQUID && (value & LIQUID_AS_COVER) == LIQUID_AS_COVER);
}

uint64_t GroundTypeOf(Item const* item)
{
    auto const* block = dynamic_cast<ItemBlock const*>(item);
    return block != nullptr ? block->m_GroundType : 0;
}

uint64_t ModelGroundType(Terrain::ModelDesc_t const& model)
{
    return model.m_ItemModel ? model.m_ItemModel->m_GroundType : 0;
}

// Whether the player's quests make the model active. Quests do not yet change how a model
// collides, so every model collides in its ordinary state.
unsigned QuestStateForModel(SharedPointer<Player_t> const&, Terrain const*, Terrain::ModelInfo_t const&, TIME)
{
    return 0;
}

TerrainModelPosition_t BlockAsModelPosition(BlockPosition_t const& block)
{
    return TerrainModelPosition_t{block.x, block.z, int32_t(block.y), ~0u};
}

CollisionAABB ModelBox(Terrain const* terrain, BlockPosition_t const& block, TerrainModelPosition_t const& origin,
                       Terrain::ModelDesc_t::VariationBox_t const& entry)
{
    BlockPosition_t const m =
        block + terrain->GetVectorBetweenBlockPositions(block, BlockPosition_t(origin.x, origin.y, origin.z));
    auto const& lower = std::get<0>(entry);
    auto const& upper = std::get<1>(entry);
    VECTOR3<float, float, float> const half((upper.x - lower.x) / 2, (upper.y - lower.y) / 2,
                                            (upper.z - lower.z) / 2);
    VECTOR3<float, float, float> const offset(lower.x + half.x, lower.y + half.y, lower.z + half.z);
    return CollisionAABB{Vec(0.5 * double(m.x) + double(offset.x), 0.5 * double(m.y) + double(offset.y),
                             0.5 * double(m.z) + double(offset.z)),
                         Vec(double(half.x), double(half.y), double(half.z))};
}

// What one cell yields for a mover: the decisions shared by the players', the NPCs' and the ray
// test's functions. `add(box, groundType, name, fromModel)` receives every box.
template <class Add>
void ForCellBoxes(Terrain const* terrain, BlockPosition_t const& block, Terrain::BlockDataType const& value,
                  Terrain::ModelInfo_t const* model, unsigned questState,
                  std::unordered_set<ItemBlock const*> const* ignored, bool namedModelBoxes, Add&& add)
{
    uint32_t const v = value.m_Value;
    uint32_t const category = v >> 29;
    auto isIgnored = [&](SharedPointer<Item const> const& item) {
        return ignored != nullptr && ignored->count(dynamic_cast<ItemBlock const*>(item.Get())) != 0;
    };
    if (IsFullBlockValue(v))
    {
        SharedPointer<Item const> const item = value.GetItem();
        if (!isIgnored(item))
            add(Collision::GetBlockBox(block), GroundTypeOf(item.Get()), std::string(), false);
        return;
    }
    if (model == nullptr)
    {
        if (category != CATEGORY_MARKER && IsLayerValue(v))
        {
            SharedPointer<Item const> const item = value.GetItem();
            if (!isIgnored(item))
                add(Collision::GetLevelBox(block, LevelOf(v)), GroundTypeOf(item.Get()), std::string(), false);
        }
        return;
    }
    Terrain::ModelDesc_t const& desc = model->m_Model;
    uint64_t const ground = ModelGroundType(desc);
    unsigned const state = questState > 1 ? 1 : questState;
    if (desc.m_VariationMarks[state] == 0)
    {
        add(Collision::GetBlockBox(block), ground, std::string(), true);
        return;
    }
    for (auto const& entry : desc.m_VariationBoxes[state])
    {
        std::string const& name = std::get<2>(entry);
        if (!namedModelBoxes && !name.empty())
            continue;
        add(ModelBox(terrain, block, model->m_Position, entry), ground, name, true);
    }
}

template <class Record>
Record MakeRecord(CollisionAABB const& box, uint64_t groundType, std::string const& name,
                  TerrainModelPosition_t const& position, Terrain::BlockDataType const& value)
{
    Record record;
    record.box = box;
    record.groundType = groundType;
    record.name = name;
    record.modelPosition = position;
    record.block = value;
    return record;
}

// The players' and the NPCs' functions: the cell's boxes, then breathable air.
template <class Record>
void AppendMoverBoxes(Terrain const* terrain, BlockPosition_t const& block, Terrain::BlockDataType const& value,
                      Terrain::ModelInfo_t const* model, unsigned questState,
                      std::unordered_set<ItemBlock const*> const* ignored, std::vector<Record>& output)
{
    TerrainModelPosition_t const own = BlockAsModelPosition(block);
    ForCellBoxes(terrain, block, value, model, questState, ignored, true,
                 [&](CollisionAABB const& box, uint64_t ground, std::string const& name, bool fromModel) {
                     Record record = MakeRecord<Record>(box, ground, name, fromModel ? model->m_Position : own, value);
                     if constexpr (std::is_same_v<Record, PlayerCollisionBox_t>)
                         if (fromModel)
                             record.questSpawnInfo = model->m_Model.GetQuestInfo();
                     output.push_back(std::move(record));
                 });
    if ((value.m_Value >> 29) == CATEGORY_AIR && (value.m_Value & BREATHABLE_AIR) != 0)
        output.push_back(MakeRecord<Record>(Collision::GetBlockBox(block), 0, "BreathableAir", own, value));
}

// One slab of the ray test; false when the ray misses the slab with a zero direction component.
template <class T>
bool Slab(T const& center, T const& half, T const& origin, T const& direction, T const& inverse, int32_t sign,
          T& nearValue, T& farValue, bool& bounded)
{
    if (direction != T(0))
    {
        nearValue = (T(2 * sign - 1) * half + center - origin) * inverse;
        farValue = (T(1 - 2 * sign) * half + center - origin) * inverse;
        bounded = true;
        return true;
    }
    if (center - half <= origin && origin <= center + half)
    {
        nearValue = -std::numeric_limits<T>::infinity();
        farValue = std::numeric_limits<T>::infinity();
        bounded = false;
        return true;
    }
    return false;
}

// A first-in first-out queue of walk regions whose first entries live in a fixed ring, so that
// ordinary rays allocate nothing for it.
struct Region_t
{
    BlockPosition_t position;
    BlockPosition_t size;
};

class RegionQueue
{
public:
    static constexpr std::size_t RING = 128;

    bool Empty() const { return m_Count == 0 && m_Overflow.empty(); }
    void Push(Region_t const& region)
    {
        if (m_Overflow.empty() && m_Count < RING)
        {
            m_Ring[(m_Head + m_Count) % RING] = region;
            ++m_Count;
        }
        else
            m_Overflow.push_back(region);
    }
    Region_t Pop()
    {
        Region_t const front = m_Ring[m_Head];
        m_Head = (m_Head + 1) % RING;
        --m_Count;
        // Refill the ring from the overflow, keeping the order.
        if (!m_Overflow.empty())
        {
            m_Ring[(m_Head + m_Count) % RING] = m_Overflow.front();
            m_Overflow.pop_front();
            ++m_Count;
        }
        return front;
    }

private:
    std::array<Region_t, RING> m_Ring{};
    std::size_t m_Head = 0;
    std::size_t m_Count = 0;
    std::deque<Region_t> m_Overflow;
};

constexpr std::size_t MAX_MODELS_PER_CELL = 256;

// Reads one cell for the ray test: false when its column is not loaded.
bool ReadCell(Terrain* terrain, BlockPosition_t const& block, uint64_t instanceId, bool keepLock,
              Collision::TerrainTestRepeat_t& repeat, Terrain::BlockDataType& value,
              std::vector<Terrain::ModelInfo_t>& models)
{
    models.clear();
    if (block.y < 0)
    {
        value = Terrain::BlockDataType(terrain->IsSolidBelow() ? Terrain::gSolid : Terrain::gAir);
        return true;
    }
    if (block.y >= Terrain::COLUMN_HEIGHT)
    {
        value = Terrain::BlockDataType(Terrain::gAir);
        return true;
    }
    VECTOR2<long, long> const chunk = terrain->GetChunkPositionByBlockPosition(VECTOR2<long, long>(block.x, block.z));
    Terrain::ChunkContainer_t* column = nullptr;
    if (keepLock)
    {
        bool const held = repeat.lock && repeat.chunkX == chunk.x && repeat.chunkZ == chunk.z;
        if (held)
            column = terrain->GetChunkContainer(chunk, false, true, nullptr, Terrain::EChunkContainerLock::None,
                                                instanceId);
        else
        {
            repeat.lock.reset();
            repeat.chunkX = chunk.x;
            repeat.chunkZ = chunk.z;
            column = terrain->GetChunkContainer(chunk, false, true, &repeat.lock,
                                                Terrain::EChunkContainerLock::BlocksShared, instanceId);
        }
    }
    else
        column = terrain->GetChunkContainer(chunk, false, true, nullptr, Terrain::EChunkContainerLock::None,
                                            instanceId);
    Terrain::PhaseChunkContainer_t* const part = column != nullptr ? column->GetPhaseChunk(std::set<uint64_t>()) : nullptr;
    if (part == nullptr)
        return false;
    if (!terrain->IsBlockPositionValid(block))
    {
        value = Terrain::BlockDataType(Terrain::gSolid);
        return true;
    }
    Terrain::Chunk_t const& chunkData = part->m_Chunks[std::size_t(block.y / 128)];
    Terrain::Cell_t const cell(static_cast<unsigned char>(block.x & 127), static_cast<unsigned char>(block.y & 127),
                               static_cast<unsigned char>(block.z & 127));
    Terrain::BlockDataType const* const found = Terrain::GetBlock(chunkData, cell).first;
    if (found == nullptr)
        return false;
    value = *found;
    if ((value.m_Value & Terrain::MODEL_BIT) == 0)
        return true;
    auto const [first, last] = chunkData.m_ModelCells.equal_range(cell);
    for (auto entry = first; entry != last && models.size() < MAX_MODELS_PER_CELL; ++entry)
        models.push_back(
            Terrain::ModelInfo_t{entry->second.GetModelPosition(terrain, block), entry->second.GetModel(terrain, part, block)});
    return true;
}
} // namespace

// ---- Primitive tests ---------------------------------------------------------------------------

bool Collision::Test(CollisionAABB const& a, CollisionAABB const& b)
{
    if (std::fabs(a.center.x - b.center.x) >= a.halfWidths.x + b.halfWidths.x)
        return false;
    if (std::fabs(a.center.y - b.center.y) >= a.halfWidths.y + b.halfWidths.y)
        return false;
    return std::fabs(a.center.z - b.center.z) < a.halfWidths.z + b.halfWidths.z;
}

bool Collision::Test(Vec const& p, CollisionAABB const& box)
{
    return box.center.x - box.halfWidths.x <= p.x && p.x <= box.center.x + box.halfWidths.x &&
           box.center.y - box.halfWidths.y <= p.y && p.y <= box.center.y + box.halfWidths.y &&
           box.center.z - box.halfWidths.z <= p.z && p.z <= box.center.z + box.halfWidths.z;
}

bool Collision::Test(CollisionAABB const& box, CollisionSphere const& sphere)
{
    double remaining = sphere.radius * sphere.radius;
    auto axis = [&](double s, double c, double h) {
        double const lower = c - h, upper = c + h;
        if (s < lower)
            remaining -= (s - lower) * (s - lower);
        else if (s > upper)
            remaining -= (s - upper) * (s - upper);
    };
    axis(sphere.center.x, box.center.x, box.halfWidths.x);
    axis(sphere.center.y, box.center.y, box.halfWidths.y);
    axis(sphere.center.z, box.center.z, box.halfWidths.z);
    return remaining > 0;
}

bool Collision::Test(CollisionSphere const& sphere, CollisionRay<double> const& ray, double tMin, double tMax,
                     double& hit)
{
    double const length = GetLength(ray.direction);
    if (length == 0)
        return false;
    Vec const n = ray.direction * (1.0 / length);
    Vec const w = ray.origin - sphere.center;
    double const b = n.DotProduct(w);
    double const disc = b * b - w.DotProduct(w) + sphere.radius * sphere.radius;
    if (disc < 0)
        return false;
    double const root = std::sqrt(disc);
    double const t0 = (-b - root) / length;
    double const t1 = (root - b) / length;
    if (tMin <= t0 && t0 <= tMax)
        hit = t0;
    else if (tMin <= t1 && t1 <= tMax)
        hit = t1;
    else
        return false;
    return true;
}

template <class T>
bool Collision::Test(CollisionAABB const& box, CollisionRay<T> const& ray, double tMin, double tMax, double& entry,
                     unsigned char& side)
{
    side = 0;
    T const cx(box.center.x), cy(box.center.y), cz(box.center.z);
    T const hx(box.halfWidths.x), hy(box.halfWidths.y), hz(box.halfWidths.z);
    T xNear, xFar, zNear, zFar, yNear, yFar;
    bool xBounded = false, zBounded = false, yBounded = false;
    if (!Slab(cx, hx, ray.origin.x, ray.direction.x, ray.inverseDirection.x, ray.sign.x, xNear, xFar, xBounded))
        return false;
    if (xBounded)
        side = 1;
    if (!Slab(cz, hz, ray.origin.z, ray.direction.z, ray.inverseDirection.z, ray.sign.z, zNear, zFar, zBounded))
        return false;
    if (xNear > zFar || zNear > xFar)
        return false;
    T nearValue, farValue;
    if (zNear > xNear)
    {
        nearValue = zNear;
        side = 4;
    }
    else
    {
        nearValue = xNear;
        side = xBounded ? 1 : 0;
    }
    farValue = xFar < zFar ? xFar : zFar;
    if (!Slab(cy, hy, ray.origin.y, ray.direction.y, ray.inverseDirection.y, ray.sign.y, yNear, yFar, yBounded))
        return false;
    if (nearValue > yFar || yNear > farValue)
        return false;
    if (yNear >= nearValue)
    {
        nearValue = yNear;
        side = 2;
    }
    if (yFar < farValue)
        farValue = yFar;
    entry = static_cast<double>(nearValue);
    return nearValue < T(tMax) && farValue > T(tMin);
}

template bool Collision::Test<double>(CollisionAABB const&, CollisionRay<double> const&, double, double, double&,
                                      unsigned char&);

bool Collision::Test(CollisionAABB const& box, CollisionRay<double> const& ray, double tMin, double tMax,
                     double radius, double& entry, unsigned char& side)
{
    double const length = GetLength(ray.direction);
    if (length == 0)
        return false;
    Vec const n = ray.direction * (1.0 / length);
    double const ax = std::fabs(n.x), ay = std::fabs(n.y), az = std::fabs(n.z);
    int dominant = 2;
    if (ax > ay && ax > az)
        dominant = 0;
    else if (ay > az)
        dominant = 1;
    double const c[3] = {n.x, n.y, n.z};
    double const nd = c[dominant];
    double grow[3];
    for (int i = 0; i < 3; ++i)
        grow[i] = i == dominant ? 0.0 : radius * std::sqrt(nd * nd + c[i] * c[i]) / std::fabs(nd);
    CollisionAABB widened = box;
    widened.halfWidths += Vec(grow[0], grow[1], grow[2]);
    return Test(widened, ray, tMin, tMax, entry, side);
}

Vec Collision::GetCollisionDirections(CollisionAABB const& a, CollisionAABB const& b, Vec p)
{
    auto axis = [](double position, double center, double reach) {
        if (position > center && position - center >= reach)
            return 1.0;
        if (position < center && center - position >= reach)
            return -1.0;
        return 0.0;
    };
    return Vec(axis(p.x, a.center.x, a.halfWidths.x + b.halfWidths.x),
               axis(p.y, a.center.y, a.halfWidths.y + b.halfWidths.y),
               axis(p.z, a.center.z, a.halfWidths.z + b.halfWidths.z));
}

// ---- Block collision boxes ---------------------------------------------------------------------

CollisionAABB Collision::GetBlockBox(BlockPosition_t const& block)
{
    return CollisionAABB{Vec(0.5 * double(block.x) + 0.25, 0.5 * double(block.y) + 0.25, 0.5 * double(block.z) + 0.25),
                         Vec(0.25, 0.25, 0.25)};
}

CollisionAABB Collision::GetLevelBox(BlockPosition_t const& block, unsigned level)
{
    double const half = double(level) / 64.0;
    return CollisionAABB{Vec(0.5 * double(block.x) + 0.25, 0.5 * double(block.y) + half, 0.5 * double(block.z) + 0.25),
                         Vec(0.25, half, 0.25)};
}

void Collision::DefaultBlockCollisionBoxFunction(Terrain const* terrain, BlockPosition_t const& block,
                                                 Terrain::BlockDataType const& value,
                                                 Terrain::ModelInfo_t const* model,
                                                 SharedPointer<Player_t> const& player, TIME time,
                                                 std::vector<PlayerCollisionBox_t>& output)
{
    DefaultBlockCollisionBoxFunctionEx(terrain, block, value, model, player, time, nullptr, output);
}

void Collision::DefaultBlockCollisionBoxFunctionEx(Terrain const* terrain, BlockPosition_t const& block,
                                                   Terrain::BlockDataType const& value,
                                                   Terrain::ModelInfo_t const* model,
                                                   SharedPointer<Player_t> const& player, TIME time,
                                                   std::unordered_set<ItemBlock const*> const* ignored,
                                                   std::vector<PlayerCollisionBox_t>& output)
{
    unsigned const state = model != nullptr && player ? QuestStateForModel(player, terrain, *model, time) : 0;
    AppendMoverBoxes(terrain, block, value, model, state, ignored, output);
}

void Collision::DefaultBlockCollisionBoxFunctionNPC(Terrain const* terrain, BlockPosition_t const& block,
                                                    Terrain::BlockDataType const& value,
                                                    Terrain::ModelInfo_t const* model, SharedPointer<Player_t> const&,
                                                    TIME, std::vector<CollisionBox_t>& output)
{
    AppendMoverBoxes(terrain, block, value, model, 0, nullptr, output);
}

void Collision::DefaultBlockCollisionBoxFunctionTerrainTest(Terrain const* terrain, BlockPosition_t const& block,
                                                            Terrain::BlockDataType const& value,
                                                            Terrain::ModelInfo_t const* model,
                                                            SharedPointer<Player_t> const& player, TIME time,
                                                            std::vector<CollisionAABB>& output)
{
    unsigned const state = model != nullptr && player ? QuestStateForModel(player, terrain, *model, time) : 0;
    ForCellBoxes(terrain, block, value, model, state, nullptr, false,
                 [&](CollisionAABB const& box, uint64_t, std::string const&, bool) { output.push_back(box); });
}

void Collision::SelectBlockCollisionBoxFunction(Terrain const*, BlockPosition_t const& block,
                                                Terrain::BlockDataType const& value,
                                                Terrain::ModelInfo_t const* model, SharedPointer<Player_t> const&,
                                                TIME, std::vector<PlayerCollisionBox_t>& output)
{
    uint32_t const v = value.m_Value;
    uint32_t const category = v >> 29;
    bool const full = category == CATEGORY_SOLID || category == CATEGORY_TRANSPARENT ||
                      category == CATEGORY_SEMI_TRANSPARENT || model != nullptr;
    if (!full && !IsLayerValue(v))
        return;
    SharedPointer<Item const> const item = value.GetItem();
    CollisionAABB const box = full ? GetBlockBox(block) : GetLevelBox(block, LevelOf(v));
    output.push_back(MakeRecord<PlayerCollisionBox_t>(box, GroundTypeOf(item.Get()), std::string(),
                                                      BlockAsModelPosition(block), value));
}

void Collision::LiquidBlockCollisionBoxFunction(Terrain const*, BlockPosition_t const& block,
                                                Terrain::BlockDataType const& value, Terrain::ModelInfo_t const*,
                                                SharedPointer<Player_t> const&, TIME,
                                                std::vector<LiquidCollisionBox_t>& output)
{
    uint32_t const v = value.m_Value;
    if ((v >> 29) != CATEGORY_LIQUID || (v & LIQUID_AS_COVER) == LIQUID_AS_COVER)
        return;
    SharedPointer<Item const> const item = value.GetItem();
    output.push_back(LiquidCollisionBox_t{GetLevelBox(block, LevelOf(v)), GroundTypeOf(item.Get()), value});
}

void Collision::DeathZoneBlockCollisionBoxFunction(Terrain const*, BlockPosition_t const& block,
                                                   Terrain::BlockDataType const& value, Terrain::ModelInfo_t const*,
                                                   SharedPointer<Player_t> const&, TIME,
                                                   std::vector<CollisionAABB>& output)
{
    if ((value.m_Value >> 29) == CATEGORY_MARKER && (value.m_Value & 0x1F) == MARKER_DEATH_ZONE)
        output.push_back(GetBlockBox(block));
}

// ---- Terrain ray test --------------------------------------------------------------------------

double Collision::TerrainTest(Terrain* terrain, CollisionRay<double> const& ray, double tMin, double tMax,
                              BlockCollisionBoxFunction_t<CollisionAABB> const& boxFunction, BlockPosition_t& hitBlock,
                              unsigned char& hitSide, Terrain::BlockDataType& hitValue,
                              SharedPointer<Player_t> const& player, TIME time, std::set<unsigned long> const& phases,
                              uint64_t instanceId, bool keepLock, TerrainTestRepeat_t& repeat)
{
    (void)phases; // every read sees the column's common blocks
    Vec const from = ray.origin + ray.direction * tMin;
    Vec const to = ray.origin + ray.direction * tMax;
    auto range = [](double a, double b, long& start, long& size) {
        double const lower = std::min(a, b), upper = std::max(a, b);
        start = SaturatingCast<long>(std::floor(2 * lower));
        long const end = std::max(SaturatingCast<long>(std::ceil(2 * upper)), start + 1);
        size = std::max(end - start, 1L);
    };
    Region_t first;
    range(from.x, to.x, first.position.x, first.size.x);
    range(from.y, to.y, first.position.y, first.size.y);
    range(from.z, to.z, first.position.z, first.size.z);

    RegionQueue queue;
    queue.Push(first);
    double best = tMax;
    std::vector<CollisionAABB> boxes;
    std::vector<Terrain::ModelInfo_t> models;
    models.reserve(MAX_MODELS_PER_CELL);
    while (!queue.Empty())
    {
        Region_t const region = queue.Pop();
        if (region.size.x != 1 || region.size.y != 1 || region.size.z != 1)
        {
            CollisionAABB const box{
                Vec(0.5 * double(region.position.x) + 0.25 * double(region.size.x),
                    0.5 * double(region.position.y) + 0.25 * double(region.size.y),
                    0.5 * double(region.position.z) + 0.25 * double(region.size.z)),
                Vec(0.25 * double(region.size.x), 0.25 * double(region.size.y), 0.25 * double(region.size.z))};
            double entry = 0;
            unsigned char side = 0;
            if (!Test(box, ray, tMin, tMax, entry, side))
                continue;
            int axis = region.size.y >= region.size.x ? 1 : 0;
            long const taken = axis == 1 ? region.size.y : region.size.x;
            if (region.size.z >= taken)
                axis = 2;
            Region_t low = region, high = region;
            long& lowSize = axis == 0 ? low.size.x : axis == 1 ? low.size.y : low.size.z;
            long& highSize = axis == 0 ? high.size.x : axis == 1 ? high.size.y : high.size.z;
            long& highStart = axis == 0 ? high.position.x : axis == 1 ? high.position.y : high.position.z;
            long const s = lowSize;
            lowSize = s / 2;
            highStart += s / 2;
            highSize = s - s / 2;
            queue.Push(low);
            queue.Push(high);
            continue;
        }
        Terrain::BlockDataType value;
        if (!ReadCell(terrain, region.position, instanceId, keepLock, repeat, value, models))
            continue;
        std::size_t const count = std::max<std::size_t>(models.size(), 1);
        for (std::size_t i = 0; i < count; ++i)
        {
            boxes.clear();
            boxFunction(terrain, region.position, value, models.empty() ? nullptr : &models[i], player, time, boxes);
            for (CollisionAABB const& box : boxes)
            {
                double entry = 0;
                unsigned char side = 0;
                if (Test(box, ray, tMin, tMax, entry, side) && entry < best)
                {
                    best = entry;
                    hitBlock = region.position;
                    hitSide = side;
                    hitValue = value;
                }
            }
        }
    }
    return best < 0 ? 0 : best;
}
