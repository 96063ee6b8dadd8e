// The removal event of an idle chunk column (see Terrain::ScheduleChunkRemoval). Runs once on
// tick manager 1; only the event stored as the column's pending removal may unload it.
#pragma once

#include "server/tick.h"
#include "terrain/terrain.h"

class TickEventRemoveChunk : public TickEvent
{
public:
    TickEventRemoveChunk(WeakPointer<Terrain> const& terrain, VECTOR2<long, long> const& column, uint64_t instance,
                         uint32_t delayMs)
        : TickEvent(false, delayMs, 1), m_Terrain(terrain), m_Column(column), m_Instance(instance)
    {
    }
    void DoTickAction() override;
    void OnCompleted() override {}
    uint32_t GetType() const override { return 14; }

    WeakPointer<Terrain> const m_Terrain;
    VECTOR2<long, long> const m_Column;
    uint64_t const m_Instance;
};
