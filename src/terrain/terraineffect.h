// Terrain effects ("data/terraineffects.xml") and the effects placed on a terrain.
//
// Registered effects stand in `TerrainEffects` (by id) and in `TerrainEffectsByChunk`, keyed by
// the terrain (sector, object identifier), the column position and the instance, both under the
// static `Mutex`. Column completion takes its column's entry out and adds the effects to the
// terrain again, which enters them anew. An effect's changing state (`m_LastUpdate`, the stop
// flags) is guarded by its stripe (`GetMutex`); position, size, phases and id never change.
// Lock order: a column stripe, then an effect stripe, then `Mutex`, then a player's edit mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "common/crossplatform.h"
#include "common/math.h"
#include "common/mutex.h"

class CharacterBase;
class NetworkPacket;
class Terrain;
namespace pugi
{
class xml_node;
}

// The NPC movement rules of an area that an ability marks ("ai" children of a damage element).
// Read-only once loaded.
class TerrainEffectAI
{
public:
    // Reads an "ai" element; `range` is the default distance NPCs keep from the area.
    void Load(pugi::xml_node const& node, double range);

    double m_Distance = 0.0;
    bool m_Avoid = true;
};

// A kind of terrain effect: its identifier, its size (world units) and the second vector that
// new effects of the type start with. The registry is filled once at start-up (tests register
// their own) and read from every thread afterwards.
class TerrainEffectType
{
public:
    // Loads "data/terraineffects.xml"; the result is not examined.
    static void Initialize();
    // The type of an identifier; empty when there is none.
    static SharedPointer<TerrainEffectType const> Get(uint64_t id);
    static void Register(SharedPointer<TerrainEffectType const> const& type);
    static void ClearRegistry();

    uint64_t m_ID = 0;
    VECTOR3<double, double, double> m_Size{0, 0, 0};
    VECTOR3<double, double, double> m_SecondDefault{0, 0, 0};
    // Lifetime in milliseconds, -1 without end; a timed type acts only on characters that
    // stayed in an effect for a while.
    int64_t m_Duration = -1;
    bool m_Timed = false;
};

// One effect placed on a terrain: its position (world units) and identifier. The effect kinds
// derive from it; an effect made from a type (such as one a hit spawns) keeps the values below.
class TerrainEffect
{
public:
    TerrainEffect() = default;
    // An effect of a type. The creator is kept weakly: it keeps its spawned effects itself.
    TerrainEffect(uint64_t id, SharedPointer<TerrainEffectType const> const& type,
                  VECTOR3<double, double, double> const& position, VECTOR3<double, double, double> const& size,
                  VECTOR3<double, double, double> const& second, std::set<uint64_t> const& phases,
                  SharedPointer<CharacterBase> const& creator, TIME time, uint64_t instanceID, uint64_t secondID,
                  std::vector<SharedPointer<CharacterBase>> const& tracked);
    virtual ~TerrainEffect() = default;

    // Numbers the effects spawned at run time (their identifiers have the top bit set).
    static std::atomic<uint64_t> IDCounter;
    // Effects made while a chunk is generated: they live only in their column.
    static constexpr uint64_t COLUMN_ONLY_ID = 0xFFFFFFFFFFFFFFFEull;

    // Whether an inside test may lock chunk columns. `Never` serves callers that already hold
    // the columns around `m_Center` (40 units); a NaN centre holds none.
    struct LockChunks_t
    {
        virtual ~LockChunks_t() = default;
        virtual bool Lock() const = 0;
        virtual bool IsInside(Terrain const& terrain, VECTOR2<double, double> const& position) const = 0;
    };
    struct LockChunksAlways_t : LockChunks_t
    {
        bool Lock() const override { return true; }
        bool IsInside(Terrain const&, VECTOR2<double, double> const&) const override { return true; }
    };
    struct LockChunksNever_t : LockChunks_t
    {
        explicit LockChunksNever_t(VECTOR2<double, double> const& center) : m_Center(center) {}
        bool Lock() const override { return false; }
        bool IsInside(Terrain const& terrain, VECTOR2<double, double> const& position) const override;
        VECTOR2<double, double> m_Center;
    };

    // An effect that acts only after a character stayed in it for a while.
    virtual bool IsTimed() const { return m_Type && m_Type->m_Timed; }
    // Whether a character box (feet at `position`, half-widths `halfWidths`, grown by `margin`
    // on every side) overlaps the effect's box (`m_Size` around `m_Position`); overlap is strict.
    virtual bool IsInside(Terrain const& terrain, VECTOR3<double, double, double> const& position,
                          VECTOR3<double, double, double> const& halfWidths, LockChunks_t const& policy, double margin,
                          bool moveIn) const;
    // One of 128 stripes chosen by the id.
    SharedMutex* GetMutex() const;
    // With the stripe held: the effect was stopped, or its type's lifetime has passed (a second
    // after it when updates stopped coming).
    bool Expired(TIME const& now) const;
    // The information packet for clients as of `now` (takes the stripe).
    SharedPointer<NetworkPacket> GetInfo(TIME const& now) const;
    // Applies the effect to a character in it for the effect time [start, end). The caller holds
    // the character's lock in `characterLock`; an effect may release it and leave it released.
    // Effects that do nothing to characters keep the default.
    virtual void HandleCharacter(SharedPointer<Terrain> const& terrain, SharedPointer<CharacterBase> const& character,
                                 TIME start, TIME end, Lockable& characterLock)
    {
        (void)terrain, (void)character, (void)start, (void)end, (void)characterLock;
    }

    VECTOR3<double, double, double> m_Position;
    uint64_t m_ID = 0;
    SharedPointer<TerrainEffectType const> m_Type;
    VECTOR3<double, double, double> m_Size{0, 0, 0};
    VECTOR3<double, double, double> m_SecondVector{0, 0, 0};
    std::set<uint64_t> m_EffectPhases;
    WeakPointer<CharacterBase> m_Creator;
    TIME m_CreationTime{};
    uint64_t m_InstanceID = ~0ull;
    uint64_t m_SecondID = ~0ull;
    std::vector<WeakPointer<CharacterBase>> m_Tracked;
    // Guarded by the stripe.
    TIME m_LastUpdate{};
    std::atomic<bool> m_StopRequested{false};
    bool m_Stopped = false;

    // (terrain sector, terrain object identifier, column position, instance)
    using ChunkKey_t = std::tuple<VECTOR3<long, long, long>, uint64_t, VECTOR2<long, long>, uint64_t>;
    using ByID_t = std::map<uint64_t, SharedPointer<TerrainEffect>>;
    static MUTEX Mutex;
    static ByID_t TerrainEffects;
    static std::map<ChunkKey_t, ByID_t> TerrainEffectsByChunk;
};

// The area of an attack as NPCs see it: a box (or cylinder) around the position, the outer
// extent warning them off and the inner one where the hit lands, with the movement rules of the
// damage component. Built by the damage components; read-only afterwards.
class TerrainEffectAttack : public TerrainEffect
{
public:
    TerrainEffectAttack(unsigned long identifier, VECTOR3<double, double, double> const& position,
                        VECTOR3<double, double, double> const& outerExtent,
                        VECTOR3<double, double, double> const& innerExtent,
                        VECTOR3<double, double, double> const& direction, std::set<unsigned long> const& phases,
                        SharedPointer<CharacterBase> const& causer, TIME time, unsigned long owner, unsigned long tag,
                        double first, double second, bool blockedByTerrain, bool cylinder, TerrainEffectAI const& ai);
    ~TerrainEffectAttack() override;

    VECTOR3<double, double, double> m_OuterExtent;
    VECTOR3<double, double, double> m_InnerExtent;
    VECTOR3<double, double, double> m_Direction;
    std::set<unsigned long> m_Phases;
    SharedPointer<CharacterBase> m_Causer;
    TIME m_Time;
    unsigned long m_Owner;
    unsigned long m_Tag;
    double m_First;  // surroundings: 0; cones: the half-opening angle
    double m_Second; // surroundings: the inner radius left free; cones: -1
    bool m_BlockedByTerrain;
    bool m_Cylinder;
    TerrainEffectAI m_AI;
};
