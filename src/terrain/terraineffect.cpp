#include "terrain/terraineffect.h"

#include <pugixml.hpp>

#include <array>
#include <cmath>

#include "characters/character.h"
#include "network/networkpackets_catalogue.h"
#include "terrain/terrain.h"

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
    m_LastUpdate = time - TIME::FromMs(1);
}

MUTEX TerrainEffect::Mutex;
TerrainEffect::ByID_t TerrainEffect::TerrainEffects;
std::map<TerrainEffect::ChunkKey_t, TerrainEffect::ByID_t> TerrainEffect::TerrainEffectsByChunk;

namespace
{
std::array<SharedMutex, 128> TerrainEffectStripes;
} // namespace

SharedMutex* TerrainEffect::GetMutex() const
{
    return &TerrainEffectStripes[m_ID & 127];
}

bool TerrainEffect::LockChunksNever_t::IsInside(Terrain const& terrain, VECTOR2<double, double> const& position) const
{
    if (std::isnan(m_Center.x))
        return false;
    VECTOR3<double, double, double> const d = terrain.GetVectorBetweenPositions(
        VECTOR3<double, double, double>(m_Center.x, 0, m_Center.z), VECTOR3<double, double, double>(position.x, 0, position.z));
    return d.x * d.x + d.y * d.y + d.z * d.z < 1600.0;
}

bool TerrainEffect::IsInside(Terrain const& terrain, VECTOR3<double, double, double> const& position,
                             VECTOR3<double, double, double> const& halfWidths, LockChunks_t const&, double margin,
                             bool) const
{
    // The character's position is the middle of its feet: its box extends upwards.
    VECTOR3<double, double, double> const d = terrain.GetVectorBetweenPositions(position, m_Position);
    double const hx = halfWidths.x + margin, hy = halfWidths.y + margin, hz = halfWidths.z + margin;
    return std::abs(d.x) < hx + 0.5 * m_Size.x && std::abs(d.y - hy) < hy + 0.5 * m_Size.y &&
           std::abs(d.z) < hz + 0.5 * m_Size.z;
}

bool TerrainEffect::Expired(TIME const& now) const
{
    if (m_StopRequested.load() && m_Stopped)
        return true;
    if (!m_Type || m_Type->m_Duration == -1)
        return false;
    if (m_Type->m_Duration < (m_LastUpdate - m_CreationTime).GetTimeInMs())
        return true;
    return m_Type->m_Duration + 1000 < (now - m_CreationTime).GetTimeInMs();
}

SharedPointer<NetworkPacket> TerrainEffect::GetInfo(TIME const& now) const
{
    SharedPointer<NetworkPacketTerrainEffectInfo> const packet = MakeShared(
        new NetworkPacketTerrainEffectInfo(NetworkPacketID(SharedPointer<Player_t>(), ~0ul), SharedPointer<Player_t>()));
    LOCK stripe(*GetMutex(), INFINITE);
    packet->m_EffectID = m_InstanceID;
    packet->m_VectorA = {m_Position.x, m_Position.y, m_Position.z};
    packet->m_VectorB = {m_SecondVector.x, m_SecondVector.y, m_SecondVector.z};
    packet->m_VectorC = {m_Size.x, m_Size.y, m_Size.z};
    packet->m_Values = {m_ID, m_Type ? m_Type->m_ID : ~0ull, ~0ull, uint64_t((now - m_CreationTime).GetTimeInMs())};
    packet->m_SignedValue = m_Type ? m_Type->m_Duration : -1;
    return SharedPointer<NetworkPacket>(packet);
}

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
