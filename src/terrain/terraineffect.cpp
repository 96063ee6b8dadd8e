#include "terrain/terraineffect.h"

#include <pugixml.hpp>

#include "characters/character.h"

void TerrainEffectType::Initialize() {}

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
