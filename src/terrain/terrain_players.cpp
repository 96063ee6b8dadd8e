// Players on a terrain, as far as dropping a terrain needs them.
#include "terrain/terrain.h"

bool Terrain::IsSafeForShutdown()
{
    LOCK lock(m_PlayersMutex);
    return m_Players.empty();
}
