#include "terrain/terrain.h"

std::atomic<uint64_t> Terrain::CurrentQuestSpawnID{0};

void Terrain::Initialize(uint64_t nextQuestSpawnId)
{
    CurrentQuestSpawnID.exchange(nextQuestSpawnId);
}
