#include "characters/physics.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/saturating.h"
#include "content/items.h"

namespace
{
using Vec = Physics::Vec;

// The working box is this much smaller than the body's box (bottom face kept).
constexpr double SHRINK = 1.0 / 2048;
// How far below the body a box still counts as ground.
constexpr double GROUND_PROBE = 0.0625;
constexpr double STEP_LEVEL = 1.0 / 32;
constexpr int GROUND_STEP_LEVELS = 19;
constexpr int AIR_STEP_LEVELS = 12;
constexpr int RISING_STEP_LEVELS = 4;
constexpr double SETTLE_STEP = 1.0 / 1024;
constexpr int SETTLE_STEPS = 608;
constexpr std::size_t RESERVED_RECORDS = 256;
// Every hit blocks one more axis, so a sub-step needs only a few tries; these bound the rare
// cases where a try or the ledge guard would otherwise repeat itself.
constexpr int MAX_TRIES_PER_SUBSTEP = 32;
constexpr int MAX_LEDGE_RETRIES = 3;

bool Finite(Vec const& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// For each axis k: component_k - |e_k| * component_k.
Vec Lose(Vec const& v, Vec const& e)
{
    return Vec(v.x - std::fabs(e.x) * v.x, v.y - std::fabs(e.y) * v.y, v.z - std::fabs(e.z) * v.z);
}

// Non-zero components of e replace those of `blocked`.
Vec Record(Vec blocked, Vec const& e)
{
    if (e.x != 0)
        blocked.x = e.x;
    if (e.y != 0)
        blocked.y = e.y;
    if (e.z != 0)
        blocked.z = e.z;
    return blocked;
}

// Keeps only the flagged axis of largest weight (ties to the earlier axis).
Vec ReduceToOneAxis(Vec const& e, Vec const& weight)
{
    int flagged = (e.x != 0) + (e.y != 0) + (e.z != 0);
    if (flagged <= 1)
        return e;
    double const components[3] = {e.x, e.y, e.z};
    double const weights[3] = {weight.x, weight.y, weight.z};
    int best = -1;
    for (int k = 0; k < 3; ++k)
        if (components[k] != 0 && (best < 0 || weights[k] > weights[best]))
            best = k;
    return Vec(best == 0 ? e.x : 0.0, best == 1 ? e.y : 0.0, best == 2 ? e.z : 0.0);
}

double MoveToward(double value, double target, double step)
{
    if (value < target)
        return std::min(target, value + step);
    return std::max(target, value - step);
}

unsigned long GroundTypeAir()
{
    static unsigned long const air = [] {
        auto const it = ItemManager::GroundTypes.find("air");
        return it != ItemManager::GroundTypes.end() ? it->second : 0ul;
    }();
    return air;
}

// The arguments of one call, shared by its pieces.
struct MoveArgs
{
    Terrain* terrain;
    Vec const& probeHalfWidths;
    Vec const& probeOffset;
    Vec& velocity;
    Vec const& baseVelocity;
    double gravity;
    double& fallSpeed;
    Physics::State_t& state;
    double& maxFallSpeedChange;
    bool keepOnLedges;
    bool flying;
    bool floorOnly;
    double descentSpeed;
    Physics::AccelerationAndSpeed_t const& getAccelerationAndSpeed;
    unsigned long& groundType;
    bool createColumns;
    SharedPointer<Player_t> const& player;
    TIME time;
    std::set<unsigned long> const& phases;
    unsigned long instanceId;
    Physics::QuestData_t* questData;
};

template <class T>
class Mover : MoveArgs
{
public:
    Mover(MoveArgs const& args, BlockCollisionBoxFunction_t<T> const& function) : MoveArgs(args), boxFunction(function)
    {
    }

    Vec Split(CollisionAABB const& box, Vec const& movement, double dt, unsigned depth)
    {
        double const dy0 = Physics::GetS(gravity, fallSpeed, movement.y, dt);
        double const estimate = GetLength(Vec(movement.x, dy0, movement.z)) + GetLength(velocity) * dt;
        if (!std::isfinite(estimate))
            return Refuse(box);
        if (estimate > Physics::MaxPieceLength)
        {
            if (depth >= Physics::MaxSplitDepth)
                return Refuse(box);
            Vec const half = movement * 0.5;
            Vec const middle = Split(box, half, dt * 0.5, depth + 1);
            return Split(CollisionAABB{middle, box.halfWidths}, half, dt * 0.5, depth + 1);
        }
        return Piece(box, movement, dt, dy0, estimate);
    }

    // A move that cannot be made: the body stays and loses its speed.
    Vec Refuse(CollisionAABB const& box)
    {
        velocity = Vec(0, 0, 0);
        fallSpeed = 0;
        return box.center;
    }

private:
    BlockCollisionBoxFunction_t<T> const& boxFunction;

    enum class EEnd
    {
        Next,
        Stop,
    };

    std::vector<T> m_Records;
    std::vector<T*> m_Obstacles;
    std::vector<LiquidCollisionBox_t> m_Liquids;
    std::vector<CollisionAABB> m_DeathZones;
    std::vector<std::pair<CollisionAABB, uint64_t>> m_Ladders;
    std::vector<CollisionAABB> m_BreathableAir;
    Vec m_Half;
    Vec m_Centre;
    Vec m_Movement;
    Vec m_Direction0;
    double m_Q = 1;
    double m_Tau = 0;
    double m_G = 0;

    CollisionAABB BoxAt(Vec const& p) const { return CollisionAABB{p, m_Half}; }
    CollisionAABB Lowered(Vec const& p) const { return BoxAt(p - Vec(0, GROUND_PROBE, 0)); }

    T const* FirstOverlapping(CollisionAABB const& box) const
    {
        for (T const* record : m_Obstacles)
            if (Collision::Test(record->box, box))
                return record;
        return nullptr;
    }
    bool Free(Vec const& p) const { return FirstOverlapping(BoxAt(p)) == nullptr; }
    LiquidCollisionBox_t const* FirstLiquid(CollisionAABB const& box) const
    {
        for (LiquidCollisionBox_t const& liquid : m_Liquids)
            if (Collision::Test(liquid.box, box))
                return &liquid;
        return nullptr;
    }
    void Quest(T const& record) const
    {
        if (questData != nullptr)
            detail::HandleQuestData(*terrain, record, *questData);
    }

    void Gather(Vec const& movement, double dy0, double dt)
    {
        Vec low = m_Centre - m_Half, high = m_Centre + m_Half;
        auto widen = [](double& lower, double& upper, double amount) {
            if (amount < 0)
                lower += amount;
            else
                upper += amount;
        };
        widen(low.x, high.x, movement.x);
        widen(low.y, high.y, dy0);
        widen(low.z, high.z, movement.z);
        widen(low.x, high.x, velocity.x * dt);
        widen(low.y, high.y, velocity.y * dt);
        widen(low.z, high.z, velocity.z * dt);
        VECTOR3<long, long, long> from(SaturatingCast<long>(std::floor(2 * (low.x - 0.125))),
                                       SaturatingCast<long>(std::floor(2 * (low.y - 0.5))),
                                       SaturatingCast<long>(std::floor(2 * (low.z - 0.125))));
        VECTOR3<long, long, long> to(SaturatingCast<long>(std::ceil(2 * (high.x + 0.125))),
                                     SaturatingCast<long>(std::ceil(2 * (high.y + 2.0))),
                                     SaturatingCast<long>(std::ceil(2 * (high.z + 0.125))));
        if (floorOnly)
        {
            if (from.y < 0)
                to.y = std::min(to.y, 0L);
            else
                from = to = VECTOR3<long, long, long>(0, 0, 0);
        }
        m_Records.clear();
        m_Liquids.clear();
        m_DeathZones.clear();
        m_Records.reserve(RESERVED_RECORDS);
        m_Liquids.reserve(RESERVED_RECORDS);
        Terrain const* const constTerrain = terrain;
        terrain->ForBlocksDo(
            from, to, createColumns, phases, instanceId,
            [&](Terrain::EGetBlockResult result, VECTOR3<long, long, long> const& cell,
                Terrain::BlockDataType const* value, Terrain::ModelInfo_t const* model) {
                if (result == Terrain::EGetBlockResult::NoData || value == nullptr)
                {
                    T record;
                    record.box = Collision::GetBlockBox(cell);
                    record.modelPosition = TerrainModelPosition_t{cell.x, cell.z, int32_t(cell.y), ~0u};
                    m_Records.push_back(std::move(record));
                    return;
                }
                boxFunction(constTerrain, cell, *value, model, player, time, m_Records);
                Collision::LiquidBlockCollisionBoxFunction(constTerrain, cell, *value, model, player, time, m_Liquids);
                Collision::DeathZoneBlockCollisionBoxFunction(constTerrain, cell, *value, model, player, time,
                                                              m_DeathZones);
            });
    }

    void Filter()
    {
        m_Obstacles.clear();
        m_Ladders.clear();
        m_BreathableAir.clear();
        CollisionAABB const working = BoxAt(m_Centre);
        for (T& record : m_Records)
        {
            if (record.name.empty())
            {
                if (Collision::Test(record.box, working))
                    state.startedInsideBlock = true;
                else
                    m_Obstacles.push_back(&record);
                continue;
            }
            if (flying)
                continue;
            if (record.name == "Ladder")
                m_Ladders.emplace_back(record.box, record.groundType);
            else if (record.name == "BreathableAir")
                m_BreathableAir.push_back(record.box);
        }
        Physics::SortAABBs(m_Obstacles, m_Centre);
    }

    // The flags of the body at the end of a call: liquids, breathable air, death zones.
    void FinalFlags()
    {
        CollisionAABB const body = BoxAt(m_Centre);
        CollisionAABB const head{Vec(m_Centre.x, m_Centre.y + 0.875 * m_Half.y, m_Centre.z),
                                 Vec(m_Half.x, 0.125 * m_Half.y, m_Half.z)};
        CollisionAABB const probe{m_Centre + probeOffset + Vec(0, SETTLE_STEP, 0),
                                  Vec(probeHalfWidths.x, probeHalfWidths.y - SETTLE_STEP, probeHalfWidths.z)};
        state.probeInLiquid = false;
        for (LiquidCollisionBox_t const& liquid : m_Liquids)
        {
            if (!Collision::Test(liquid.box, body))
                continue;
            groundType = liquid.groundType;
            unsigned char& entry = state.liquids[static_cast<unsigned char>(liquid.block.m_Value & 0x1F)];
            if (Collision::Test(liquid.box, head))
                entry |= 1;
            if (Collision::Test(liquid.box, probe))
                state.probeInLiquid = true;
        }
        state.headInBreathableAir = std::any_of(m_BreathableAir.begin(), m_BreathableAir.end(),
                                                [&](CollisionAABB const& air) { return Collision::Test(air, head); });
        if (std::any_of(m_DeathZones.begin(), m_DeathZones.end(),
                        [&](CollisionAABB const& zone) { return Collision::Test(zone, body); }))
            state.inDeathZone = true;
    }

    // Ladders: true when a ladder box holds the body at p (gravity is then skipped).
    bool Ladder(Vec const& p, bool retried)
    {
        CollisionAABB const body = BoxAt(p);
        auto const it = std::find_if(m_Ladders.begin(), m_Ladders.end(),
                                     [&](auto const& ladder) { return Collision::Test(ladder.first, body); });
        if (it == m_Ladders.end())
            return false;
        if (!state.inLiquid)
            groundType = it->second;
        else
        {
            fallSpeed += velocity.y;
            velocity.y = 0;
        }
        auto const [acceleration, speed] = getAccelerationAndSpeed(groundType);
        if (retried)
            fallSpeed = MoveToward(fallSpeed, speed, acceleration * m_Tau);
        else if (!state.inLiquid)
            fallSpeed = MoveToward(fallSpeed, -speed, acceleration * m_Tau);
        if (state.inLiquid)
        {
            velocity.y = fallSpeed;
            fallSpeed = 0;
        }
        return true;
    }

    void Gravity()
    {
        if (!state.inLiquid)
            fallSpeed = Physics::GetV(m_G, fallSpeed, m_Tau);
    }

    // Steering of one try (acceleration toward the requested direction, the speed cap).
    void Steer(Vec& rel, Vec const& direction)
    {
        auto const [acceleration, speed] = getAccelerationAndSpeed(groundType);
        double const relLength = GetLength(rel);
        Vec const R = relLength > 0 ? rel * (1.0 / relLength) : rel;
        double const dLength = GetLength(direction);
        Vec const U = dLength > 0 ? direction * (1.0 / dLength) : direction;
        double const f = 1.0 - GetLength(m_Direction0) + dLength;
        double const k = U.DotProduct(R);
        double const A = acceleration * m_Tau;
        double const p = std::min(std::max(speed * f - relLength * k, 0.0), A);
        Vec const delta = U * p + (U - R * k) * A - (R - U * k) * std::min(relLength, A);
        rel = rel + delta * f;
        double const capped = GetLength(rel);
        if (capped > speed * f)
            rel = rel - rel * (std::min(capped - speed * f, A) / capped);
        velocity = baseVelocity + rel;
    }

    // One sub-step; Stop ends the call at the working centre.
    EEnd Iteration(bool probe)
    {
        Vec rel = velocity - baseVelocity;
        Vec direction = m_Direction0;
        Vec blocked(0, 0, 0);
        bool retried = false;
        double s0 = fallSpeed;
        bool const w0 = state.inLiquid;
        Vec const c0 = m_Centre;
        bool const groundAtStart = state.onGround;
        int ledgeRetries = 0;
        for (int tries = 0;; ++tries)
        {
            if (tries > 0)
            {
                fallSpeed = s0;
                state.inLiquid = w0;
            }
            if (tries >= MAX_TRIES_PER_SUBSTEP)
                break; // the body stays for this sub-step
            Steer(rel, direction);
            double const g = state.inLiquid || flying ? 0.0 : gravity;
            Vec d(velocity.x * m_Tau, velocity.y * m_Tau + Physics::GetS(g, fallSpeed, 0, m_Tau),
                  velocity.z * m_Tau);
            // Liquids: inside, all vertical motion is steered; leaving turns it back into falling.
            bool const was = state.inLiquid;
            state.inLiquid = false;
            if (LiquidCollisionBox_t const* liquid = FirstLiquid(CollisionAABB{m_Centre + probeOffset, probeHalfWidths}))
            {
                groundType = liquid->groundType;
                state.inLiquid = true;
                velocity.y = was ? velocity.y + fallSpeed : fallSpeed;
                fallSpeed = 0;
            }
            else if (was)
            {
                double const old = fallSpeed;
                fallSpeed = std::min(0.0, fallSpeed);
                if (!flying)
                {
                    fallSpeed = velocity.y;
                    velocity.y = 0;
                }
                maxFallSpeedChange = std::max(maxFallSpeedChange, std::fabs(old - fallSpeed));
                d = Vec(m_Movement.x * m_Q, Physics::GetS(gravity, fallSpeed, m_Movement.y * m_Q, m_Tau),
                        m_Movement.z * m_Q);
            }
            if (descentSpeed >= 0)
            {
                if (fallSpeed >= -descentSpeed)
                    fallSpeed -= std::min(descentSpeed + fallSpeed, 5 * descentSpeed * m_Tau);
                else
                    fallSpeed += std::min(-descentSpeed - fallSpeed, -5 * fallSpeed * m_Tau);
            }
            d = Lose(d, blocked);

            if (d.x == 0 && d.y == 0 && d.z == 0)
            {
                FinalFlags();
                return Ladder(m_Centre, retried) ? EEnd::Next : EEnd::Stop;
            }

            CollisionAABB const next = BoxAt(m_Centre + d);
            T const* const hit = FirstOverlapping(next);
            Vec candidate = m_Centre + d;
            if (hit != nullptr)
            {
                Vec const weights(std::fabs(d.x), std::fabs(d.y), std::fabs(d.z));
                Vec const e = ReduceToOneAxis(Collision::GetCollisionDirections(hit->box, next, m_Centre), weights);
                Vec const V = velocity;
                Vec const relBefore = rel, directionBefore = direction, blockedBefore = blocked;
                velocity = Lose(velocity, e);
                rel = Lose(rel, e);
                direction = Lose(direction, e);
                blocked = Record(blocked, e);
                if (e.x == 0 && e.z == 0 && e.y != 0)
                {
                    retried = true;
                    maxFallSpeedChange = std::max(maxFallSpeedChange, std::fabs(fallSpeed));
                    fallSpeed = 0;
                    s0 = 0;
                    if (e.y > 0)
                    {
                        state.onGround = true;
                        groundType = hit->groundType;
                        Quest(*hit);
                    }
                    continue;
                }
                if (!((GetLength(velocity) > 0.5 || GetLength(m_Movement) > 0) && fallSpeed <= 0.5))
                {
                    retried = true;
                    continue;
                }
                // Step-up: the lowest level from which the move goes on.
                int const levels = state.onGround || state.inLiquid ? GROUND_STEP_LEVELS
                                   : fallSpeed > 0                 ? RISING_STEP_LEVELS
                                                                   : AIR_STEP_LEVELS;
                for (int j = 1;; ++j)
                {
                    Vec const up = m_Centre + Vec(0, j * STEP_LEVEL, 0);
                    if (!Free(up))
                    {
                        candidate = m_Centre + Vec(0, (j - 1) * STEP_LEVEL, 0) + d;
                        break;
                    }
                    if (Free(up + d) || j >= levels)
                    {
                        candidate = up + d;
                        break;
                    }
                }
                if (T const* const stop = FirstOverlapping(BoxAt(candidate)))
                {
                    Vec const stepWeights(weights.x * (1 - std::fabs(e.x)), weights.y * (1 - std::fabs(e.y)),
                                          weights.z * (1 - std::fabs(e.z)));
                    Vec e2 = ReduceToOneAxis(
                        Collision::GetCollisionDirections(stop->box, BoxAt(candidate), candidate - d), stepWeights);
                    if (e2.x == 0 && e2.y == 0 && e2.z == 0)
                        e2 = e; // keeps every retry blocking one more axis
                    velocity = Lose(V, e2);
                    rel = Lose(relBefore, e2);
                    direction = Lose(directionBefore, e2);
                    blocked = Record(blockedBefore, e2);
                    retried = true;
                    continue;
                }
                // Settle on top of the step.
                bool settled = false;
                for (int m = 1; m <= SETTLE_STEPS; ++m)
                {
                    CollisionAABB const lowered = BoxAt(candidate - Vec(0, m * SETTLE_STEP, 0));
                    if (T const* const ground = FirstOverlapping(lowered))
                    {
                        candidate = candidate - Vec(0, (m - 1) * SETTLE_STEP, 0);
                        groundType = ground->groundType;
                        settled = true;
                        break;
                    }
                }
                if (!settled)
                    candidate = candidate - Vec(0, SETTLE_STEPS * SETTLE_STEP, 0);
                velocity = V;
                retried = false;
            }
            if (probe)
                break;
            // Accepting the candidate.
            m_Centre = candidate;
            if (T const* const ground = FirstOverlapping(Lowered(candidate)))
            {
                groundType = ground->groundType;
                Quest(*ground);
            }
            else
            {
                state.onGround = false;
                if (keepOnLedges && groundAtStart)
                {
                    T const* const support = FirstOverlapping(Lowered(c0));
                    Vec const e3 = support != nullptr
                                       ? Collision::GetCollisionDirections(support->box, Lowered(c0),
                                                                           candidate - Vec(0, GROUND_PROBE, 0))
                                       : Vec(0, 0, 0);
                    m_Centre = c0;
                    if (support != nullptr && ledgeRetries < MAX_LEDGE_RETRIES && (e3.x != 0 || e3.y != 0 || e3.z != 0))
                    {
                        ++ledgeRetries;
                        velocity = Lose(velocity, e3);
                        rel = Lose(rel, e3);
                        direction = Lose(direction, e3);
                        continue;
                    }
                    // The guard cannot turn the move aside: the body stays on its ledge.
                    state.onGround = true;
                    d = Vec(0, 0, 0);
                }
            }
            if (Ladder(c0 + d, retried))
                return EEnd::Next;
            break;
        }
        Gravity();
        return EEnd::Next;
    }

public:
    Vec Piece(CollisionAABB const& box, Vec const& movement, double dt, double dy0, double estimate)
    {
        state.liquids.clear();
        m_Half = box.halfWidths - Vec(SHRINK, SHRINK, SHRINK);
        m_Centre = box.center - Vec(0, SHRINK, 0);
        m_Movement = movement;
        double const movementLength = GetLength(movement);
        m_Direction0 = movementLength > 0 ? movement * (1.0 / movementLength) : Vec(0, 0, 0);
        groundType = GroundTypeAir();
        Gather(movement, dy0, dt);
        Filter();
        if (state.onGround)
        {
            if (T const* const ground = FirstOverlapping(Lowered(m_Centre)))
            {
                groundType = ground->groundType;
                Quest(*ground);
            }
            else
                state.onGround = false;
        }
        if (state.inLiquid)
            if (LiquidCollisionBox_t const* liquid = FirstLiquid(CollisionAABB{m_Centre + probeOffset, probeHalfWidths}))
                groundType = liquid->groundType;

        Vec const savedVelocity = velocity;
        double const savedFallSpeed = fallSpeed;
        unsigned long const savedGroundType = groundType;
        Physics::State_t const savedState = state;

        long const n = std::max(1L, SaturatingCast<long>(estimate * 64 * 16));
        m_Q = 1.0 / double(n);
        m_Tau = dt * m_Q;
        m_G = flying ? 0.0 : gravity;
        for (long i = 0; i <= n; ++i)
        {
            if (Iteration(i == 0) == EEnd::Stop)
                return m_Centre + Vec(0, SHRINK, 0);
            if (i == 0)
            {
                velocity = savedVelocity;
                fallSpeed = savedFallSpeed;
                groundType = savedGroundType;
                state = savedState;
            }
        }
        FinalFlags();
        return m_Centre + Vec(0, SHRINK, 0);
    }
};
} // namespace

double Physics::GetS(double acceleration, double velocity, double start, double time)
{
    return ((acceleration * 0.5) * time) * time + time * velocity + start;
}

double Physics::GetV(double acceleration, double velocity, double time) { return acceleration * time + velocity; }

template <class T>
void Physics::SortAABBs(std::vector<T*>& records, Vec const& centre)
{
    if (records.empty())
        return;
    for (T* record : records)
        record->distance = std::fabs(record->box.center.x - centre.x) + std::fabs(record->box.center.y - centre.y) +
                           std::fabs(record->box.center.z - centre.z);
    std::sort(records.begin(), records.end(), [](T const* a, T const* b) { return a->distance < b->distance; });
}

template <class T>
Physics::Vec Physics::Move(Terrain* terrain, CollisionAABB const& box, Vec const& liquidProbeHalfWidths,
                           Vec const& liquidProbeOffset, Vec const& movement, Vec& velocity, Vec const& baseVelocity,
                           double gravity, double& fallSpeed, double dt, State_t& state, double& maxFallSpeedChange,
                           bool keepOnLedges, bool flying, bool floorOnly, double descentSpeed,
                           AccelerationAndSpeed_t const& getAccelerationAndSpeed,
                           BlockCollisionBoxFunction_t<T> const& blockCollisionBoxFunction, unsigned long& groundType,
                           bool createColumns, SharedPointer<Player_t> const& player, TIME time,
                           std::set<unsigned long> const& phases, unsigned long instanceId, QuestData_t* questData)
{
    MoveArgs const args{terrain,      liquidProbeHalfWidths,   liquidProbeOffset, velocity,    baseVelocity,
                        gravity,      fallSpeed,               state,             maxFallSpeedChange, keepOnLedges,
                        flying,       floorOnly,               descentSpeed,      getAccelerationAndSpeed, groundType,
                        createColumns, player,                 time,              phases,      instanceId,
                        questData};
    Mover<T> mover(args, blockCollisionBoxFunction);
    // Splitting halves a move until it is short; a non-finite input would never get short.
    bool const finite = Finite(box.center) && Finite(box.halfWidths) && Finite(movement) && Finite(velocity) &&
                        Finite(baseVelocity) && std::isfinite(gravity) && std::isfinite(fallSpeed) &&
                        std::isfinite(dt) && Finite(liquidProbeHalfWidths) && Finite(liquidProbeOffset);
    if (!finite)
        return mover.Refuse(box);
    return mover.Split(box, movement, dt, 0);
}

template Physics::Vec Physics::Move<CollisionBox_t>(
    Terrain*, CollisionAABB const&, Vec const&, Vec const&, Vec const&, Vec&, Vec const&, double, double&, double,
    State_t&, double&, bool, bool, bool, double, AccelerationAndSpeed_t const&,
    BlockCollisionBoxFunction_t<CollisionBox_t> const&, unsigned long&, bool, SharedPointer<Player_t> const&, TIME,
    std::set<unsigned long> const&, unsigned long, QuestData_t*);
template Physics::Vec Physics::Move<PlayerCollisionBox_t>(
    Terrain*, CollisionAABB const&, Vec const&, Vec const&, Vec const&, Vec&, Vec const&, double, double&, double,
    State_t&, double&, bool, bool, bool, double, AccelerationAndSpeed_t const&,
    BlockCollisionBoxFunction_t<PlayerCollisionBox_t> const&, unsigned long&, bool, SharedPointer<Player_t> const&,
    TIME, std::set<unsigned long> const&, unsigned long, QuestData_t*);
template void Physics::SortAABBs<CollisionBox_t>(std::vector<CollisionBox_t*>&, Vec const&);
template void Physics::SortAABBs<PlayerCollisionBox_t>(std::vector<PlayerCollisionBox_t*>&, Vec const&);

void detail::HandleQuestData(Terrain const&, CollisionBox_t const&, Physics::QuestData_t&) {}

void detail::HandleQuestData(Terrain const& terrain, PlayerCollisionBox_t const& record,
                             Physics::QuestData_t& questData)
{
    for (auto const& [questId, objectives] : record.questSpawnInfo)
    {
        auto& perQuest = questData[questId];
        VECTOR3<long, long, long> const block = terrain.BlockPositionToTerrainBlockPosition(VECTOR3<long, long, long>(
            record.modelPosition.x, record.modelPosition.y, record.modelPosition.z));
        perQuest.emplace(block, objectives);
    }
}
