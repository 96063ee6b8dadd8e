#include "terrain/specialterrains.h"

std::atomic<uint64_t> TerrainInstance::CurrentInstanceID{0};

void TerrainInstance::Initialize(uint64_t currentInstanceId)
{
    CurrentInstanceID.exchange(currentInstanceId);
}

void TerrainInstance::Save() {}
