// Map markers and teleporters as a player's marker cache holds them.
#pragma once

#include "common/math.h"

#include <cstdint>
#include <string>

struct Marker
{
    uint64_t m_ID = 0;  // marker.db row identifier
    std::string m_Name;
    VECTOR3<double, double, double> m_Position;
    int32_t m_Type = 0;  // 0 map marker, 1 teleporter, 2 a party member's teleporter (never stored)
    VECTOR3<int64_t, int64_t, int64_t> m_BlockPosition;  // teleporters: the model's block
    uint64_t m_PointOfInterest = 0;                      // teleporters: generated point of interest
    uint64_t m_PointOfInterestDefinition = 0;            // teleporters: its terrain-object definition
    float m_FacingAngle = 0.0f;                          // teleporters: radians
};
