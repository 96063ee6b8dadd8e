#include "universe/spaceobject.h"

#include <cmath>

#include "characters/characterbuff.h"
#include "scripting/luafunctions_common.h"

#include "common/file.h"
#include "common/logger.h"
#include "network/network.h"
#include "server/settings.h"
#include "server/system.h"
#include "server/tickevents.h"
#include "terrain/planetterrain.h"
#include "terrain/specialterrains.h"
#include "universe/course.h"
#include "universe/universe.h"
#include "common/angles.h"

namespace
{
constexpr double HALF_PI = 1.5707963267948966;
constexpr double SPHERE_VOLUME_FACTOR = 4.1887902047863905; // 4 pi / 3

Vector3d_t const X_AXIS(1.0, 0.0, 0.0);
Vector3d_t const Y_AXIS(0.0, 1.0, 0.0);
Vector3d_t const Z_AXIS(0.0, 0.0, 1.0);

Vector3d_t NormaliseAxis(Vector3d_t const& v)
{
    double const length = v.Length();
    return Vector3d_t(v.x / length, v.y / length, v.z / length);
}
} // namespace

// ---- SpaceObject -------------------------------------------------------------------------------

SpaceObject::Address_t const SpaceObject::INVALID_ID(
    VECTOR3<long, long, long>(0x7FFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFF), 0xFFFFFFFFFFFFFFFFul);

SpaceObject::SpaceObject(VECTOR3<unsigned long, unsigned long, unsigned long> const& sectorPosition,
                         Address_t const& address, double mass, unsigned short textureId, SpaceObject* parent,
                         Vector3d_t const& orbitAxis, double orbitRadius, double orbitAngle)
    : m_Address(address), m_SectorPosition(sectorPosition), m_Parent(parent), m_OrbitAxis(NormaliseAxis(orbitAxis)),
      m_OrbitRadius(orbitRadius), m_OrbitAngle(orbitAngle), m_Mass(mass), m_TextureID(textureId)
{
}

SpaceObject::~SpaceObject()
{
    Destruct(m_Buffs);
}

// ---- Star --------------------------------------------------------------------------------------

Star::Star(VECTOR3<unsigned long, unsigned long, unsigned long> const& sectorPosition, Address_t const& address,
           double radius)
    : SpaceObject(sectorPosition, address, SPHERE_VOLUME_FACTOR * radius * radius * radius * cDensity, 0, nullptr,
                  Y_AXIS, 0.0, 0.0),
      m_Radius(radius)
{
}

Star::~Star() = default;

UniversePosition_t Star::GetPosition(double) const
{
    return UniversePosition_t(m_Address.x, m_SectorPosition);
}

UniversePositionHighPrecision_t Star::GetPositionHighPrecision(double) const
{
    return UniversePositionHighPrecision_t(m_Address.x, m_SectorPosition);
}

// ---- SpaceObjectWithTerrain --------------------------------------------------------------------

MUTEX SpaceObjectWithTerrain::PlanetTerrainMutex;

SpaceObjectWithTerrain::~SpaceObjectWithTerrain()
{
    m_Terrain.Reset();
    delete m_TerrainMutex;
}

void SpaceObjectWithTerrain::GetPositionAndViewVector(double t, UniversePosition_t& position, Vector3d_t& view,
                                                      Vector3d_t& up) const
{
    position = GetPosition(t);
    view = Z_AXIS;
    up = Y_AXIS;
}

void SpaceObjectWithTerrain::GetPositionAndViewVectorHighPrecision(double t, UniversePositionHighPrecision_t& position,
                                                                   Vector3d_t& view, Vector3d_t& up) const
{
    position = GetPositionHighPrecision(t);
    view = Z_AXIS;
    up = Y_AXIS;
}

MUTEX& SpaceObjectWithTerrain::GetTerrainMutex()
{
    LOCK lock(PlanetTerrainMutex);
    if (m_TerrainMutex == nullptr)
        m_TerrainMutex = new MUTEX();
    return *m_TerrainMutex;
}

void SpaceObjectWithTerrain::ScheduleTerrainEvents(SharedPointer<Terrain> const& terrain)
{
    // The save event keeps the terrain alive and offers it for unloading once it is idle; the block
    // update and NPC tick events follow it only while something else keeps it.
    WeakPointer<Terrain> const weak(terrain);
    System::AddTickEvent(MakeShared<::TickEvent>(new TickEventSaveTerrain(terrain)), System::TickEvent::Slow, nullptr,
                         0);
    System::AddTickEvent(MakeShared<::TickEvent>(new TickEventUpdateTerrainBlocks(weak)), System::TickEvent::Slow,
                         nullptr, TickEventUpdateTerrainBlocks::IntervalMs);
    System::AddTickEvent(MakeShared<::TickEvent>(new TickEventNpcTick(weak)), System::TickEvent::Fast, nullptr,
                         TickEventNpcTick::IntervalMs);
}

SharedPointer<Terrain> SpaceObjectWithTerrain::GetTerrain(std::optional<guaranteed_execution>& use)
{
    LOCK lock(GetTerrainMutex());
    if (!m_Terrain)
    {
        SharedPointer<Terrain> terrain = CreateTerrain();
        if (!terrain)
            return SharedPointer<Terrain>();
        m_Terrain = terrain;
        m_Terrain->SetSelf(m_Terrain);
        m_Terrain->Initialize();
        ScheduleTerrainEvents(m_Terrain);
    }
    m_Terrain->UseTerrain(use);
    return m_Terrain;
}

SharedPointer<Terrain> SpaceObjectWithTerrain::GetTerrainIfExists()
{
    MUTEX* mutex = nullptr;
    {
        LOCK lock(PlanetTerrainMutex);
        mutex = m_TerrainMutex;
    }
    if (mutex == nullptr)
        return SharedPointer<Terrain>();
    LOCK lock(*mutex, 0);
    if (!lock.IsHeld())
        return SharedPointer<Terrain>();
    return m_Terrain;
}

bool SpaceObjectWithTerrain::RemoveTerrain(unsigned long ownReferences)
{
    MUTEX* mutex = nullptr;
    {
        LOCK lock(PlanetTerrainMutex);
        mutex = m_TerrainMutex;
    }
    if (mutex == nullptr)
        return true;
    LOCK lock(*mutex, 10);
    if (!lock.IsHeld())
        return false;
    if (!m_Terrain)
        return true;
    if (!m_Terrain->IsSafeForShutdown())
        return false;
    if (m_Terrain.GetStrongCount() > static_cast<int64_t>(ownReferences) + 1)
        return false;
    m_Terrain->MarkRemoved();
    m_Terrain.Reset();
    return true;
}

std::string SpaceObjectWithTerrain::MakeTerrainFolder(Address_t const& address, char const* kind)
{
    std::string const& world = Settings::GetWorldFolder();
    std::string text = "Sector_" + std::to_string(address.x.x) + "_" + std::to_string(address.x.y) + "_" +
                       std::to_string(address.x.z);
    MkDir(world + text);
    text += "/";
    text += kind;
    text += "_" + std::to_string(address.z);
    MkDir(world + text);
    text += "/";
    return text;
}

SpaceObjectWithCourse::~SpaceObjectWithCourse() = default;

// ---- Planet ------------------------------------------------------------------------------------


Planet::Planet(VECTOR3<unsigned long, unsigned long, unsigned long> const& sectorPosition, Address_t const& address,
               unsigned int textureId, SpaceObject* parent, Vector3d_t const& orbitAxis, double orbitRadius,
               double orbitAngle, Vector3d_t const& rotationAxis, double rotationRate, PlanetInfo_t const& info,
               double radius)
    : SpaceObjectWithCourse(sectorPosition, address, SPHERE_VOLUME_FACTOR * radius * radius * radius * cDensity,
                            static_cast<unsigned short>(textureId), parent, orbitAxis, orbitRadius, orbitAngle),
      m_RotationAxis(NormaliseAxis(rotationAxis)), m_RotationRate(rotationRate), m_Info(info), m_Radius(radius)
{
    // Without a parent the planet circles the origin of its own place in the sector.
    UniversePositionHighPrecision_t const centre = parent != nullptr
                                                       ? parent->GetPositionHighPrecision(0.0)
                                                       : UniversePositionHighPrecision_t(address.x, sectorPosition);
    MATRIX3X3<double> const r = RotationNormalAngle(m_OrbitAxis, std::fmod(m_OrbitAngle, TWO_PI));
    Vector3d_t const d = (r * GetNormalToVector(m_OrbitAxis)) * m_OrbitRadius;
    m_Position = centre + UniversePositionHighPrecision_t(d);
}

Planet::~Planet() = default;

UniversePosition_t Planet::GetPosition(double) const
{
    return m_Position.GetLowPrecision();
}

UniversePositionHighPrecision_t Planet::GetPositionHighPrecision(double) const
{
    return m_Position;
}

MATRIX3X3<double> Planet::GetMatrixLocalToRelative(double t) const
{
    Vector3d_t const& s = m_RotationAxis;
    Vector3d_t const w(s.z, 0.0, -s.x);
    double const w2 = w.x * w.x + w.z * w.z;
    MATRIX3X3<double> const tilt =
        w2 == 0.0 ? MATRIX3X3<double>::Identity() : RotationNormalAngle(w * (1.0 / std::sqrt(w2)), std::acos(s.y));
    return tilt * RotationNormalAngle(Y_AXIS, std::fmod(t * m_RotationRate, TWO_PI));
}

MATRIX3X3<double> Planet::GetMatrixRelativeToLocal(double t) const
{
    Vector3d_t const& s = m_RotationAxis;
    Vector3d_t const w(s.z, 0.0, -s.x);
    double const w2 = w.x * w.x + w.z * w.z;
    MATRIX3X3<double> const tilt =
        w2 == 0.0 ? MATRIX3X3<double>::Identity() : RotationNormalAngle(w * (1.0 / std::sqrt(w2)), -std::acos(s.y));
    return RotationNormalAngle(Y_AXIS, -std::fmod(t * m_RotationRate, TWO_PI)) * tilt;
}

void Planet::GetSurfacePositionAndViewVector(double t, double longitude, double polar, UniversePosition_t& position,
                                             Vector3d_t& view, Vector3d_t& up) const
{
    MATRIX3X3<double> const a = RotationNormalAngle(Z_AXIS, polar - HALF_PI);
    MATRIX3X3<double> const b = RotationNormalAngle(Y_AXIS, -longitude);
    MATRIX3X3<double> const m = GetMatrixLocalToRelative(t) * b * a;
    up = (m * X_AXIS).Normalize();
    view = (m * Y_AXIS).Normalize();
    position = GetPosition(t) + UniversePosition_t(up * m_Radius);
}

EndCourseInfo_t Planet::GetEndCourseInfo(double t, Vector3d_t const& offset, Vector3d_t const& angles) const
{
    MATRIX3X3<double> const l = GetMatrixLocalToRelative(t);
    MATRIX3X3<double> const m = MatrixRollPitchYaw(angles);
    EndCourseInfo_t info;
    info.View = l * (m * Z_AXIS);
    info.Up = l * (m * Y_AXIS);
    info.Position = GetPosition(t) + UniversePosition_t(l * offset);
    return info;
}

SharedPointer<Terrain> Planet::CreateTerrain()
{
    std::string const folder = MakeTerrainFolder(m_Address, "Planet");
    PossibleBiomes_t const* biomes = &NoPossibleBiomes;
    auto const file = PossibleBiomes.find(m_Info.TypeKey);
    if (file != PossibleBiomes.end())
    {
        auto const type = file->second.find(m_Info.TypeId);
        if (type != file->second.end())
            biomes = &type->second.PossibleBiomes;
    }
    if (biomes == &NoPossibleBiomes)
        Logger::Write(Logger::ERROR_LOG, LOGLEVEL_ERROR,
                      "The planet " + folder + " has planet type " + std::to_string(m_Info.TypeId) + " of file " +
                          std::to_string(m_Info.TypeKey.first) + " version " + std::to_string(m_Info.TypeKey.second) +
                          ", which no planet-type file defines; its terrain gets no biomes.");
    return MakeShared<Terrain>(new PlanetTerrain(m_Info.Seeds, m_Info.Width, m_Info.Temperature, folder, m_Address.x,
                                                 m_Address.z, *biomes, m_Info.LevelMin, m_Info.LevelMax));
}

std::pair<Planet::TypeKey_t, unsigned long> Planet::GetTypeID(unsigned long version, double x)
{
    if (version < Universe::SectorVersions.size())
    {
        for (auto const& [fileNumber, fileVersion] : Universe::SectorVersions[version])
        {
            TypeKey_t const key(fileNumber, fileVersion);
            auto const types = PossiblePlanetTypes.find(std::make_pair(version, key));
            if (types == PossiblePlanetTypes.end())
                continue;
            for (auto const& [typeId, weight] : types->second)
            {
                if (x <= weight)
                    return {key, typeId};
                x -= weight;
            }
        }
    }
    if (!PossibleBiomes.empty() && !PossibleBiomes.rbegin()->second.empty())
        return {PossibleBiomes.rbegin()->first, PossibleBiomes.rbegin()->second.rbegin()->first};
    return {TypeKey_t(0, 0), 0};
}

std::pair<unsigned long, Planet::SpaceStationTypeInfo_t const*> Planet::GetSpaceStation(unsigned long version, double x)
{
    if (version >= Universe::SectorVersions.size())
        return {0, nullptr};
    for (auto const& [fileNumber, fileVersion] : Universe::SectorVersions[version])
    {
        auto const stations = PossibleSpaceStations.find(std::make_pair(version, TypeKey_t(fileNumber, fileVersion)));
        if (stations == PossibleSpaceStations.end() || stations->second.empty())
            continue;
        for (auto const& [typeId, info] : stations->second)
        {
            if (x <= info.Probability)
                return {typeId, &info};
            x -= info.Probability;
        }
        return {stations->second.begin()->first, &stations->second.begin()->second};
    }
    return {0, nullptr};
}

// ---- SpaceStation ------------------------------------------------------------------------------

std::map<unsigned long, SharedPointer<SpaceStation::Type_t const>> SpaceStation::Types;

SpaceStation::SpaceStation(VECTOR3<unsigned long, unsigned long, unsigned long> const& sectorPosition,
                           Address_t const& address, SpaceObject* parent, Planet::SpaceStationTypeInfo_t const& info,
                           unsigned long stationTypeId)
    : SpaceObjectWithCourse(sectorPosition, address, 0.0, 0, parent, Y_AXIS, 0.0, 0.0), m_StationTypeID(stationTypeId),
      m_Info(info), m_Position(address.x, sectorPosition)
{
    auto const type = Types.find(stationTypeId);
    if (type != Types.end())
        m_StationType = type->second;
}

SpaceStation::~SpaceStation() = default;

UniversePosition_t SpaceStation::GetPosition(double) const
{
    return m_Position.GetLowPrecision();
}

UniversePositionHighPrecision_t SpaceStation::GetPositionHighPrecision(double) const
{
    return m_Position;
}

EndCourseInfo_t SpaceStation::GetEndCourseInfo(double t, Vector3d_t const& offset, Vector3d_t const& angles) const
{
    MATRIX3X3<double> const m = MatrixRollPitchYaw(angles);
    EndCourseInfo_t info;
    info.View = m * Z_AXIS;
    info.Up = m * Y_AXIS;
    info.Position = GetPosition(t) + UniversePosition_t(offset);
    return info;
}

SharedPointer<Terrain> SpaceStation::CreateTerrain()
{
    std::string const folder = MakeTerrainFolder(m_Address, "SpaceStation");
    return MakeShared<Terrain>(new SpaceStationTerrain(folder, m_Info.Filename, m_Address, m_StationType));
}
