// The terrain's jobs: column loading for a moving player (priority 2), column generation for a
// spawn search (3), model-variation processing (1), one big-chunk step (4) and the end of a
// teleport (0). Each keeps the references it needs until it has run; the column jobs take the
// column stripes inside the calls they make. GenerateBigChunkJob holds plain pointers: its
// creator keeps terrain, big chunk and stripe alive until every job is done.
#pragma once

#include <cstdint>
#include <set>

#include "server/jobmanager.h"
#include "terrain/terrain.h"

class TeleportOperation;

class GenerateChunkAndSendNPCsJob : public QueueJob
{
public:
    GenerateChunkAndSendNPCsJob(SharedPointer<Terrain> const& terrain, VECTOR2<long, long> const& column,
                                SharedPointer<Player_t> const& player, uint64_t instance, std::set<uint64_t> phases);
    ~GenerateChunkAndSendNPCsJob() override;
    void DoJob() override;

private:
    SharedPointer<Terrain> m_Terrain;
    VECTOR2<long, long> m_Column;
    SharedPointer<Player_t> m_Player;
    uint64_t m_Instance;
    std::set<uint64_t> m_Phases;
};

class GenerateChunkJob : public QueueJob
{
public:
    GenerateChunkJob(SharedPointer<Terrain> const& terrain, VECTOR2<long, long> const& block, uint64_t instance);
    ~GenerateChunkJob() override;
    void DoJob() override;

private:
    SharedPointer<Terrain> m_Terrain;
    VECTOR2<long, long> m_Block;
    uint64_t m_Instance;
};

class ProcessModelVariationQueueJob : public QueueJob
{
public:
    ProcessModelVariationQueueJob(SharedPointer<Terrain> const& terrain, VECTOR2<long, long> const& column,
                                  uint64_t instance);
    ~ProcessModelVariationQueueJob() override;
    void DoJob() override;

private:
    SharedPointer<Terrain> m_Terrain;
    VECTOR2<long, long> m_Column;
    uint64_t m_Instance;
};

class GenerateBigChunkJob : public QueueJob
{
public:
    GenerateBigChunkJob(Terrain* terrain, Terrain::BigChunkContainer_t* bigChunk, MutexBase* mutex, unsigned char step)
        : m_Terrain(terrain), m_BigChunk(bigChunk), m_Mutex(mutex), m_Step(step)
    {
    }
    ~GenerateBigChunkJob() override = default;
    void DoJob() override;

private:
    Terrain* m_Terrain;
    Terrain::BigChunkContainer_t* m_BigChunk;
    MutexBase* m_Mutex;
    unsigned char m_Step;
};

// The player arrives on the target terrain: position record, stopped interactions (events 501
// and 502), party and nearby position packets, terrain player maps, and last the player's own
// movement packet (network priority 0). The player's edit stripe is held while the record
// changes and for the final send, never while the terrains' player lists change.
class FinishTeleportationJob : public QueueJob
{
public:
    FinishTeleportationJob(SharedPointer<Terrain> const& target, SharedPointer<Player_t> const& player,
                           SharedPointer<TeleportOperation> const& operation, uint64_t previousInstance);
    ~FinishTeleportationJob() override;
    void DoJob() override;

private:
    SharedPointer<Terrain> m_Target;
    SharedPointer<Player_t> m_Player;
    SharedPointer<TeleportOperation> m_Operation;
    uint64_t m_PreviousInstance;
};
