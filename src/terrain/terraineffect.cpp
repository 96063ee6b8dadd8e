#include "terrain/terraineffect.h"

#include <pugixml.hpp>

#include "characters/character.h"

namespace
{
MUTEX TerrainEffectTypeRegistryMutex;
std::map<uint64_t, SharedPointer<TerrainEffectType const>> TerrainEffectTypesByID; // guarded by the mutex above
} // namespace

void TerrainEffectType::Initialize() {}

SharedPointer<TerrainEffectType const> TerrainEffectType::Get(uint64_t id)
{
    LOCK lock(TerrainEffectTypeRegistryMutex, INFINITE);
    auto it = TerrainEffectTypesByID.find(id);
    return it != TerrainEffectTypesByID.end() ? it->second : SharedPointer<TerrainEffectType const>();
}

void TerrainEffectType::Register(SharedPointer<TerrainEffectType const> const& type)
{
    if (!type)
        return;
    LOCK lock(TerrainEffectTypeRegistryMutex, INFINITE);
    TerrainEffectTypesByID[type->m_ID] = type;
}

void TerrainEffectType::ClearRegistry()
{
    LOCK lock(TerrainEffectTypeRegistryMutex, INFINITE);
    TerrainEffectTypesByID.clear();
}

std::atomic<uint64_t> TerrainEffect::IDCounter{0};

TerrainEffect::TerrainEffect(uint64_t id, SharedPointer<TerrainEffectType const> const& type,
                             VECTOR3<double, double, double> const& position, VECTOR3<double, double, double> const& size,
                             VECTOR3<double, double, double> const& second, std::set<uint64_t> const& phases,
                             SharedPointer<CharacterBase> const& creator, TIME time, uint64_t instanceID, uint64_t secondID,
                             std::vector<SharedPointer<CharacterBase>> const& tracked)
    : m_Position(position), m_ID(id), m_Type(type), m_Size(size), m_SecondVector(second), m_EffectPhases(phases),
      m_Creator(creator), m_CreationTime(time), m_InstanceID(instanceID), m_SecondID(secondID)
{
    for (SharedPointer<CharacterBase> const& c : tracked)
        m_Tracked.emplace_back(c);
}

MUTEX TerrainEffect::Mutex;
std::map<TerrainEffect::ChunkKey_t, std::vector<SharedPointer<TerrainEffect>>> TerrainEffect::TerrainEffectsByChunk;

void TerrainEffectAI::Load(pugi::xml_node const& node, double range)
{
    m_Distance = node.attribute("Distance").as_double(range);
    m_Avoid = node.attribute("Avoid").as_bool(true);
}

TerrainEffectAttack::TerrainEffectAttack(unsigned long identifier, VECTOR3<double, double, double> const& position,
                                         VECTOR3<double, double, double> const& outerExtent,
                                         VECTOR3<double, double, double> const& innerExtent,
                                         VECTOR3<double, double, double> const& direction,
                                         std::set<unsigned long> const& phases, SharedPointer<CharacterBase> const& causer,
                                         TIME time, unsigned long owner, unsigned long tag, double first, double second,
                                         bool blockedByTerrain, bool cylinder, TerrainEffectAI const& ai)
    : m_OuterExtent(outerExtent), m_InnerExtent(innerExtent), m_Direction(direction), m_Phases(phases),
      m_Causer(causer), m_Time(time), m_Owner(owner), m_Tag(tag), m_First(first), m_Second(second),
      m_BlockedByTerrain(blockedByTerrain), m_Cylinder(cylinder), m_AI(ai)
{
    m_Position = position;
    m_ID = identifier;
}

TerrainEffectAttack::~TerrainEffectAttack() = default;
