#include "terrain/specialterrains.h"

std::atomic<uint64_t> TerrainInstance::CurrentInstanceID{0};

void TerrainInstance::Initialize(uint64_t currentInstanceId)
{
    CurrentInstanceID.exchange(currentInstanceId);
}

void TerrainInstance::Save() {}

MUTEX TerrainInstance::InstancesMutex;
std::map<uint64_t, SharedPointer<TerrainInstance>> TerrainInstance::Instances;

SharedPointer<TerrainInstance> TerrainInstance::Get(uint64_t id)
{
    LOCK lock(InstancesMutex);
    auto found = Instances.find(id);
    return found == Instances.end() ? SharedPointer<TerrainInstance>() : found->second;
}

void TerrainInstance::Add(SharedPointer<TerrainInstance> const& instance)
{
    if (!instance || instance->m_ID == Terrain::INVALID_INSTANCE_ID)
        return;
    LOCK lock(InstancesMutex);
    Instances[instance->m_ID] = instance;
}

void TerrainInstance::Remove(uint64_t id)
{
    LOCK lock(InstancesMutex);
    Instances.erase(id);
}
