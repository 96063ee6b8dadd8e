// The column registry of a terrain and the locks of its stripes.
#include "terrain/terrain.h"

#include "server/jobmanager.h"

std::unique_ptr<Lockable> Terrain::GetChunkContainerLock(VECTOR2<long, long> const& column, EChunkContainerLock kind)
{
    SharedMutex& blocks = GetChunkBlockMutex(column);
    SharedMutex& characters = GetChunkCharacterMutex(column);
    switch (kind)
    {
    case EChunkContainerLock::BlocksShared:
        return std::make_unique<SHAREDLOCK>(blocks, INFINITE);
    case EChunkContainerLock::BlocksExclusive:
        return std::make_unique<LOCK>(blocks, INFINITE);
    case EChunkContainerLock::CharactersShared:
        return std::make_unique<SHAREDLOCK>(characters, INFINITE);
    case EChunkContainerLock::CharactersExclusive:
        return std::make_unique<LOCK>(characters, INFINITE);
    case EChunkContainerLock::BothShared:
    {
        SharedMutex* const both[2] = {&blocks, &characters};
        return std::make_unique<SHAREDMULTILOCK>(both, 2, INFINITE);
    }
    case EChunkContainerLock::BothExclusive:
    {
        MutexBase* const both[2] = {&blocks, &characters};
        return std::make_unique<MULTILOCK>(both, 2, INFINITE);
    }
    case EChunkContainerLock::BlocksExclusiveCharactersShared:
    {
        std::vector<std::unique_ptr<Lockable>> members;
        members.push_back(std::make_unique<LOCK>(blocks, INFINITE));
        members.push_back(std::make_unique<SHAREDLOCK>(characters, INFINITE));
        return std::make_unique<CombinedLock>(std::move(members));
    }
    default:
        return nullptr;
    }
}

Terrain::ChunkContainer_t* Terrain::GetChunkContainer(VECTOR2<long, long> const& column, bool create, bool complete,
                                                      std::unique_ptr<Lockable>* lockOutput,
                                                      EChunkContainerLock kind, uint64_t instance)
{
    auto const key = std::make_pair(column, instance);
    {
        std::unique_ptr<Lockable> lock = GetChunkContainerLock(column, kind);
        ChunkContainer_t* found = nullptr;
        {
            SHAREDLOCK registry(m_ChunkMapMutex, INFINITE);
            auto it = m_Chunks.find(key);
            if (it != m_Chunks.end())
                found = &it->second;
        }
        if (found != nullptr && complete && found->m_InitState.load() != 2)
            found = nullptr;
        if (found != nullptr)
        {
            if (lockOutput != nullptr)
                *lockOutput = std::move(lock);
            return found;
        }
        if (!create)
            return nullptr;
        // The lock of the failed lookup is released here, before the init stripe is taken.
    }

    LOCK init(GetChunkInitMutex(column), INFINITE);
    QueueThreadMemory_t& memory = *QueueThreadMemory_t::Get();
    ChunkContainer_t* result = nullptr;
    bool created = false;
    {
        LOCK registry(m_ChunkMapMutex, INFINITE);
        auto [it, inserted] =
            m_Chunks.emplace(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple());
        result = &it->second;
        created = inserted;
    }
    if (created)
        InitializeChunk(*result, memory, column, complete, instance, false);
    else if (complete && result->m_InitState.load() != 2)
        InitializeChunk(*result, memory, column, true, instance, false);
    if (lockOutput != nullptr && kind != EChunkContainerLock::None)
        *lockOutput = GetChunkContainerLock(column, kind);
    return result;
}

Terrain::ChunkContainer_t* Terrain::GetChunkContainerByBlockPosition(VECTOR2<long, long> const& block, bool create,
                                                                     bool complete,
                                                                     std::unique_ptr<Lockable>* lockOutput,
                                                                     EChunkContainerLock kind, uint64_t instance)
{
    VECTOR2<long, long> const mapped = BlockPositionToTerrainBlockPosition(block);
    VECTOR2<long, long> const column((mapped.x >> 7) << 6, (mapped.z >> 7) << 6);
    return GetChunkContainer(column, create, complete, lockOutput, kind, instance);
}

void Terrain::GenerateChunksAtBlockPosition(VECTOR2<long, long> const& block)
{
    GetChunkContainerByBlockPosition(block, true, false, nullptr, EChunkContainerLock::BlocksShared,
                                     INVALID_INSTANCE_ID);
}

std::size_t Terrain::GetNumChunkContainers()
{
    SHAREDLOCK registry(m_ChunkMapMutex, INFINITE);
    return m_Chunks.size();
}
