#include "universe/sector.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <tuple>

#include "characters/character.h"
#include "characters/droppeditem.h"
#include "network/network.h"
#include "universe/course.h"
#include "universe/spaceobject.h"

SectorMutexTable Sector::Mutexes;

namespace
{
// Generation draws. Every draw below is part of the sector's identity: object identifiers are
// indices into the generated list and live on in saved addresses and folder names.
class SectorRandom
{
public:
    explicit SectorRandom(std::array<uint32_t, 8> const& words)
    {
        std::seed_seq sequence(words.begin(), words.end());
        m_Engine.seed(sequence);
    }

    uint64_t Draw() { return m_Engine(); }

    // The draw as a double times 2^-64, at most 1.0.
    double Unit() { return std::min(static_cast<double>(Draw()) * 0x1p-64, 1.0); }

    // One of the 33 values -0.5, -0.5 + 1/32, ..., 0.5.
    double AxisComponent() { return static_cast<double>(Draw() % 33) * 0.03125 - 0.5; }

    // A draw v, then (v mod 4) + 2 more that are thrown away.
    void Skip()
    {
        uint64_t const count = Draw() % 4 + 2;
        for (uint64_t i = 0; i < count; ++i)
            Draw();
    }

    uint64_t Index(uint64_t k) { return UniformIndex(m_Engine, k); }

private:
    std::mt19937_64 m_Engine;
};

constexpr unsigned kStars = 4096;
constexpr uint64_t kPositionMax = (1ull << 63) - 1;
constexpr uint64_t kStarRadiusRange = (1ull << 39) - 1;
constexpr double kStarRadiusMin = 536870912.0; // 2^29
constexpr double kGravity = 6.67384e-11;
constexpr double kFourPiSquared = 39.47841760435743;
constexpr double kPlanetGap = 1e10;
constexpr double kPlanetOrbitLimit = 1e13;
constexpr double kMoonGap = 1e8;
constexpr double kMoonOrbitLimit = 1e11;
constexpr double kPlanetRadiusRange = 67108863.0;
constexpr double kPlanetRadiusMin = 4194304.0;
constexpr double kMoonRadiusMin = 1048576.0;
constexpr double kRotationRate = 0.005235987755982988; // one turn in 1,200 s
constexpr uint32_t kDefaultTemperature = 243;
constexpr unsigned kMaxStations = 4;
constexpr std::size_t kObjectReserve = 16384;
constexpr unsigned kSeedPairs = 10;

// 16 days doubled 16 times: the orbital periods (s) planets and moons are tried on.
constexpr std::array<uint64_t, 17> kOrbitTimes = [] {
    std::array<uint64_t, 17> times{};
    for (std::size_t k = 0; k < times.size(); ++k)
        times[k] = 1'382'400ull << k;
    return times;
}();

double OrbitRadius(double mass, uint64_t period)
{
    double const t = static_cast<double>(period);
    return std::pow(mass * kGravity * t * t / kFourPiSquared, 0.3333333333333333);
}

Planet::PlanetTypeInfo_t const* FindPlanetType(Planet::TypeKey_t const& key, unsigned long id)
{
    auto const file = Planet::PossibleBiomes.find(key);
    if (file == Planet::PossibleBiomes.end())
        return nullptr;
    auto const type = file->second.find(id);
    return type == file->second.end() ? nullptr : &type->second;
}

struct BodyRecord_t
{
    PlanetInfo_t Info;
    double Radius = 0.0;
    double OrbitAngle = 0.0;
    VECTOR3<double, double, double> OrbitAxis;
    VECTOR3<double, double, double> RotationAxis;
};

// The draws of one planet (parentRadius 0) or one moon (parentRadius = its planet's radius).
BodyRecord_t MakeBodyRecord(SectorRandom& random, unsigned long version, double parentRadius)
{
    BodyRecord_t body;
    PlanetInfo_t& info = body.Info;

    auto const [key, id] = Planet::GetTypeID(version, random.Unit());
    info.TypeKey = key;
    info.TypeId = id;
    Planet::PlanetTypeInfo_t const* const type = FindPlanetType(key, id);

    uint32_t low = kDefaultTemperature;
    uint32_t span = 1;
    if (type != nullptr)
    {
        low = type->MinTemperature;
        span = type->MaxTemperature - type->MinTemperature + 1;
        // A table whose maximum is one below its minimum wraps the span to 0; such a type
        // has only its minimum.
        if (span == 0)
            span = 1;
    }
    info.Temperature = low + static_cast<uint32_t>(random.Draw() % span);

    info.Seeds.reserve(2 * kSeedPairs);
    for (unsigned i = 0; i < kSeedPairs; ++i)
    {
        uint64_t const v = random.Draw();
        info.Seeds.push_back(static_cast<uint32_t>(v >> 32));
        info.Seeds.push_back(static_cast<uint32_t>(v));
    }

    auto const [base, tiers] = SectorGeneration::LevelTiers(type != nullptr, type != nullptr ? type->MinLevel : 0);
    std::tie(info.LevelMin, info.LevelMax) = SectorGeneration::LevelRange(base + random.Draw() % tiers);

    double widthRadius = 0.0;
    if (parentRadius == 0.0)
    {
        double const g = static_cast<double>(random.Draw() % (1ull << 26)) / kPlanetRadiusRange;
        body.Radius = std::pow(g, 3.0) * kPlanetRadiusRange + kPlanetRadiusMin;
        widthRadius = body.Radius;
    }
    else
    {
        double const half = parentRadius / 2.0;
        uint64_t const h = static_cast<uint64_t>(half);
        double const span64 = static_cast<double>(h - 1);
        double const candidate = std::pow(static_cast<double>(random.Draw() % h) / span64, 5.0) * span64 + kMoonRadiusMin;
        body.Radius = std::min(half, candidate);
        widthRadius = candidate;
    }
    info.Width = SectorGeneration::PlanetWidth(widthRadius);

    body.OrbitAngle = static_cast<double>(random.Draw() % (1ull << 32)) * 0x1p-32 * std::numbers::pi * 2.0;
    body.OrbitAxis.x = random.AxisComponent();
    body.OrbitAxis.y = 1.0;
    body.OrbitAxis.z = random.AxisComponent();
    body.RotationAxis.x = random.AxisComponent();
    body.RotationAxis.y = 1.0;
    body.RotationAxis.z = random.AxisComponent();
    return body;
}
} // namespace

uint64_t SectorGeneration::ClampToBorder(uint64_t coordinate)
{
    return std::clamp(coordinate, PositionBorder, kPositionMax - PositionBorder);
}

uint32_t SectorGeneration::PlanetWidth(double radius)
{
    uint16_t const k = static_cast<uint16_t>(std::round(2.0 * radius / 16777215.0));
    return k <= 5 ? (k + 2u) * 8192u : 65536u;
}

std::pair<uint16_t, uint16_t> SectorGeneration::LevelTiers(bool known, uint16_t minLevel)
{
    if (!known || minLevel <= 5)
        return {1, 20};
    if (minLevel > 49)
        return {10, 11};
    return {static_cast<uint16_t>(minLevel / 5), static_cast<uint16_t>(21 - minLevel / 5)};
}

std::pair<uint16_t, uint16_t> SectorGeneration::LevelRange(uint64_t tier)
{
    uint16_t const level = static_cast<uint16_t>(5 * tier);
    if (level > 49)
        return {50, 50};
    return {tier == 1 ? uint16_t(1) : level, level + 5 <= 49 ? static_cast<uint16_t>(level + 5) : uint16_t(50)};
}

Sector::Sector(VECTOR3<long, long, long> const& coordinates) : Coordinates(coordinates) {}

// Members go in reverse order: the collision and nearby lists first, then the objects.
Sector::~Sector() = default;

SharedMutex& Sector::GetMutex(VECTOR3<long, long, long> const& coordinates)
{
    return Mutexes.Get(coordinates.x, coordinates.y, coordinates.z);
}

std::array<uint32_t, 8> Sector::GetSeedWords(uint64_t seed, VECTOR3<long, long, long> const& coordinates)
{
    auto const low = [](uint64_t v) { return static_cast<uint32_t>(v); };
    auto const high = [](uint64_t v) { return static_cast<uint32_t>(v >> 32); };
    uint64_t const x = static_cast<uint64_t>(coordinates.x);
    uint64_t const y = static_cast<uint64_t>(coordinates.y);
    uint64_t const z = static_cast<uint64_t>(coordinates.z);
    return {low(seed), high(seed), low(x), high(x), low(y), high(y), low(z), high(z)};
}

void Sector::Initialize(unsigned long version)
{
    SectorRandom random(GetSeedWords(Universe::Seed, Coordinates));
    unsigned long count = 0;
    if (SpaceObjects.capacity() < kObjectReserve)
        SpaceObjects.reserve(kObjectReserve);
    std::vector<Star*> candidates;

    auto const append = [&](SpaceObject* object) {
        SpaceObjects.push_back(MakeShared(object));
        ++count;
    };

    for (unsigned s = 0; s < kStars; ++s)
    {
        VECTOR3<unsigned long, unsigned long, unsigned long> position;
        position.x = SectorGeneration::ClampToBorder((random.Draw() << 8) & kPositionMax);
        position.y = SectorGeneration::ClampToBorder((random.Draw() << 8) & kPositionMax);
        position.z = SectorGeneration::ClampToBorder((random.Draw() << 8) & kPositionMax);
        double const f = static_cast<double>(random.Draw() % (1ull << 39)) / static_cast<double>(kStarRadiusRange);
        double const radius = f * f * static_cast<double>(kStarRadiusRange) + kStarRadiusMin;
        Star* const star = new Star(position, TerrainAddress_t(Coordinates, count), radius);
        append(star);

        if (random.Draw() % 64 != 0)
        {
            candidates.push_back(star);
            continue;
        }
        random.Skip();

        for (uint64_t period : kOrbitTimes)
        {
            if (random.Draw() % 4 == 0)
                continue;
            BodyRecord_t const planetBody = MakeBodyRecord(random, version, 0.0);
            double const orbit = OrbitRadius(star->GetMass(), period);
            if (orbit < radius + planetBody.Radius + kPlanetGap)
                continue;
            if (orbit > kPlanetOrbitLimit)
                break;
            Planet* const planet = new Planet(position, TerrainAddress_t(Coordinates, count), 1, star, planetBody.OrbitAxis,
                                              orbit, planetBody.OrbitAngle, planetBody.RotationAxis, kRotationRate,
                                              planetBody.Info, planetBody.Radius);
            append(planet);

            for (uint64_t moonPeriod : kOrbitTimes)
            {
                if (random.Draw() % 4 == 0)
                    continue;
                BodyRecord_t const moonBody = MakeBodyRecord(random, version, planetBody.Radius);
                double const moonOrbit = OrbitRadius(planet->GetMass(), moonPeriod);
                if (moonOrbit < moonBody.Radius + planetBody.Radius + kMoonGap)
                    continue;
                if (moonOrbit > kMoonOrbitLimit)
                    break;
                append(new Planet(position, TerrainAddress_t(Coordinates, count), 1, planet, moonBody.OrbitAxis, moonOrbit,
                                  moonBody.OrbitAngle, moonBody.RotationAxis, kRotationRate, moonBody.Info,
                                  moonBody.Radius));
            }
        }
    }

    for (unsigned taken = 0; !candidates.empty() && taken < kMaxStations; ++taken)
    {
        std::size_t const i = random.Index(candidates.size());
        Star* const star = candidates[i];
        candidates[i] = candidates.back();
        candidates.pop_back();

        double const w1 = std::clamp(random.Unit() * 16.0 - 8.0, -8.0, 8.0);
        double const w2 = std::clamp(random.Unit() * 16.0 - 8.0, -8.0, 8.0);
        double const r = star->GetRadius();
        UniversePosition_t const offset(VECTOR3<double, double, double>(w2 * r, -32.0 * r, w1 * r));
        auto position = (offset + star->GetPosition(0.0)).GetPositionInSector();
        position.x = SectorGeneration::ClampToBorder(position.x);
        position.y = SectorGeneration::ClampToBorder(position.y);
        position.z = SectorGeneration::ClampToBorder(position.z);
        random.Skip();
        auto const [typeId, info] = Planet::GetSpaceStation(version, random.Unit());
        if (info != nullptr)
            append(new SpaceStation(position, TerrainAddress_t(Coordinates, count), star, *info, typeId));
    }

    OptimizeForCollision();
}

namespace
{
VECTOR3<unsigned char, unsigned char, unsigned char> CellKey(VECTOR3<unsigned long, unsigned long, unsigned long> const& p)
{
    return {static_cast<unsigned char>(p.x >> 56), static_cast<unsigned char>(p.y >> 56),
            static_cast<unsigned char>(p.z >> 56)};
}
} // namespace

void Sector::OptimizeForCollision()
{
    for (auto const& object : SpaceObjects)
    {
        if (object->IsStationary())
            CollisionCells[CellKey(object->GetPosition(0.0).GetPositionInSector())].push_back(object.Get());
        else
            MovingObjects.push_back(object.Get());
    }
}

std::vector<SpaceObject*> Sector::GetSpaceObjectsForCollision(VECTOR3<unsigned long, unsigned long, unsigned long> const& position) const
{
    auto const key = CellKey(position);
    auto const range = [](unsigned char c) {
        return std::pair<unsigned, unsigned>(c == 0 ? 0u : c - 1u, std::min(c + 1u, 255u));
    };
    auto const [x0, x1] = range(key.x);
    auto const [y0, y1] = range(key.y);
    auto const [z0, z1] = range(key.z);
    std::vector<SpaceObject*> result;
    for (unsigned x = x0; x <= x1; ++x)
        for (unsigned y = y0; y <= y1; ++y)
            for (unsigned z = z0; z <= z1; ++z)
            {
                auto const cell = CollisionCells.find(VECTOR3<unsigned char, unsigned char, unsigned char>(
                    static_cast<unsigned char>(x), static_cast<unsigned char>(y), static_cast<unsigned char>(z)));
                if (cell != CollisionCells.end())
                    result.insert(result.end(), cell->second.begin(), cell->second.end());
            }
    result.insert(result.end(), MovingObjects.begin(), MovingObjects.end());
    return result;
}

namespace
{
// Width of a far cell in steps: convoys appear anywhere inside the far cell of the players.
constexpr uint64_t kFarCellSteps = 1ull << 48;
// Ships of a convoy scatter within this many steps (100 units) around the convoy's point.
constexpr uint64_t kConvoyScatterSteps = 25600;

// The first entry whose probability is at least the draw, the draw reduced by every entry
// passed; null when the probabilities sum below the draw.
template <class Entries> auto const* PickByProbability(Entries const& entries, double u)
{
    for (auto const& entry : entries)
    {
        if (entry.second >= u)
            return &entry;
        u -= entry.second;
    }
    return static_cast<typename Entries::value_type const*>(nullptr);
}

VECTOR3<long, long, long> DrawOffset(XOrShift_RNG_64& random, uint64_t range, long shift)
{
    long const z = static_cast<long>(UniformIndex(random, range)) - shift;
    long const y = static_cast<long>(UniformIndex(random, range)) - shift;
    long const x = static_cast<long>(UniformIndex(random, range)) - shift;
    return {x, y, z};
}
} // namespace

bool Sector::DoNpcTick(unsigned long run)
{
    std::unordered_map<DroppedItem_t const*, SharedPointer<DroppedItem_t>> items;
    std::unordered_map<SpaceShip const*, SharedPointer<SpaceShip>> ships;
    std::map<UniversePosition_t, unsigned> spawnCells;
    XOrShift_RNG_64 random;
    TIME now;
    double t = 0.0;
    {
        // Only copying happens under the stripe; players keep moving while ships tick.
        LOCK stripe(GetMutex(Coordinates));
        random = GetGoodFastRandomNumberGenerator();
        now = GetHighPrecisionTime();
        t = Universe::GetTime(now);
        for (auto const& [id, cells] : NearbyCells)
            for (auto const& [key, cell] : cells)
                items.insert(cell.DroppedItemMap.begin(), cell.DroppedItemMap.end());
        for (auto const& [key, cell] : Nearby2Cells)
        {
            ships.insert(cell.SpaceShipMap.begin(), cell.SpaceShipMap.end());
            if (cell.PlayerMap.empty())
                continue;
            bool const escorted = std::any_of(cell.SpaceShipMap.begin(), cell.SpaceShipMap.end(), [](auto const& entry) {
                return (entry.second->GetShipID() >> 63) != 0 && entry.second->GetOwnerType() == SpaceShip::EOwnerType_Temporary;
            });
            if (!escorted)
                spawnCells[key] = 1;
        }
    }
    bool const hadShips = !ships.empty();

    SpaceShip::TickList_t owned;
    SpaceShip::TickList_t temporary;
    for (auto const& [pointer, ship] : ships)
    {
        LOCK lock(Entity::Mutexes.Get(LockStripes::EntityBankSpaceShips, ship->GetShipID()));
        Course_t const* const course = ship->GetCourse();
        if (course != nullptr && course->m_EndTime >= t)
            continue;
        switch (ship->GetOwnerType())
        {
        case SpaceShip::EOwnerType_Player:
        case SpaceShip::EOwnerType_Other:
            owned.emplace_back(ship, ship->GetPosition(t), ship->GetHealth());
            break;
        case SpaceShip::EOwnerType_Temporary:
            temporary.emplace_back(ship, ship->GetPosition(t), ship->GetHealth());
            break;
        default:
            break;
        }
    }

    // Convoys appear only where players are, none escorts them, and some ship in the sector
    // is not travelling.
    if (!owned.empty())
        for (auto const& [key, repeat] : spawnCells)
            for (unsigned i = 0; i < repeat; ++i)
            {
                auto const* const convoy = PickByProbability(SpaceShipType::PossibleConvoys, random.GetDouble());
                if (convoy == nullptr || !convoy->first)
                    continue;
                VECTOR3<long, long, long> const convoyOffset = DrawOffset(random, kFarCellSteps, 0);
                for (auto const& slot : *convoy->first)
                {
                    auto const* const alternative = PickByProbability(slot, random.GetDouble());
                    if (alternative == nullptr)
                        continue;
                    for (auto const& [shipType, count] : alternative->first)
                        for (uint64_t n = 0; n < count; ++n)
                        {
                            VECTOR3<long, long, long> const scatter =
                                DrawOffset(random, 2 * kConvoyScatterSteps + 1, static_cast<long>(kConvoyScatterSteps));
                            UniversePosition_t const position = key + convoyOffset + scatter;
                            SharedPointer<SpaceShip> const created = SpaceShip::CreateTemporarySpaceShip(shipType, position);
                            if (!created)
                                continue;
                            SharedPointer<NetworkPacket> announcement;
                            {
                                LOCK lock(Entity::Mutexes.Get(LockStripes::EntityBankSpaceShips, created->GetShipID()));
                                announcement = created->GetNetworkPacket(true);
                            }
                            Universe::AddSpaceShip(created->GetTerrainAddress(t), created->GetPositionHighPrecision(t), created,
                                                   announcement);
                        }
                }
            }

    std::vector<SharedPointer<SpaceShip>> finished;
    for (auto const& [pointer, ship] : ships)
        if (!SpaceShip::DoTick(ship, owned, temporary, now, t, run))
            finished.push_back(ship);
    for (auto const& [pointer, item] : items)
        DroppedItem_t::DoTick(item, owned, t, run);

    owned.clear();
    temporary.clear();
    ships.clear();
    items.clear();
    // Deleted only after everything was ticked: other ships' ticks saw them in the lists.
    for (auto const& ship : finished)
        SpaceShip::ForceDelete(ship);
    return hadShips;
}

TickEventSectorNpcTick::TickEventSectorNpcTick(SharedPointer<Sector> const& sector)
    : TickEvent(true, IntervalMs, -1), m_Sector(sector)
{
}

void TickEventSectorNpcTick::DoTickAction()
{
    if (!m_Sector || m_Sector->DoNpcTick(m_RunCount))
        return;
    uint64_t const shipFree = m_ShipFreeRuns++;
    if (shipFree % RemovalEvery == 0 && Universe::RemoveSector(m_Sector))
        RequestDeletion();
}

void TickEventSectorNpcTick::OnCompleted() { m_Sector = SharedPointer<Sector>(); }
